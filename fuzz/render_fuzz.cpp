// fuzz/render_fuzz.cpp: a whole document formatted from arbitrary bytes,
// through the formatted-document cache, at 80, 20, 1 and 132 columns, and
// written out as text; at 80 columns also formatted only for its text,
// which must read the same.
//
// The first byte chooses the document options (plain text, numbered
// links, images and frames, colour mode, dark colours, document colours,
// a UTF-8 header), the second tables and the terminal's code page (UTF-8
// among them); the rest is the source. Whatever the bytes, nothing may
// crash, the text written must hold no control byte but the line feeds (a
// page must not be able to drive the reader's terminal), UTF-8 text must
// be whole characters in lines no wider than the document, every lock must
// be given back and mem_total must come back to where it started.
#include "core/unicode.h"
#include "document/charsets.h"
#include "document/fdcache.h"
#include "document/html.h"
#include "document/html_r.h"
#include "fuzz/fuzz.h"
#include "net/cache.h"
#include "viewer/session.h"
#include "viewer/view.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

// The text written holds no control bytes but line feeds; in UTF-8 it is
// whole characters, none of them C1 controls, and no line takes more
// cells than the widest line of the document.
static void
check_text(int fd, bool utf8, int widest)
{
    off_t n = lseek(fd, 0, SEEK_END);
    if (n <= 0)
        return;
    void *map = mmap(nullptr, static_cast<std::size_t>(n), PROT_READ,
                     MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        std::abort();
    const auto *p = static_cast<const unsigned char *>(map);
    for (off_t i = 0; i < n; i++)
        if ((p[i] < 32 && p[i] != '\n') || p[i] == 127)
            std::abort();
    if (utf8) {
        int cells = 0;
        for (int i = 0, used; i < static_cast<int>(n); i += used) {
            std::int32_t u = utf8_decode(p + i, static_cast<int>(n) - i, &used);
            if (u < 0 || (u >= 128 && u < 160))
                std::abort();
            cells = u == '\n'
                        ? 0
                        : cells + unicode_width(static_cast<std::uint32_t>(u));
            if (cells > widest)
                std::abort();
        }
    }
    munmap(map, static_cast<std::size_t>(n));
}

// The text written to a and to b is the same.
static bool
same_text(int a, int b)
{
    off_t n = lseek(a, 0, SEEK_END);
    if (n != lseek(b, 0, SEEK_END))
        return false;
    if (n <= 0)
        return true;
    auto len = static_cast<std::size_t>(n);
    void *ma = mmap(nullptr, len, PROT_READ, MAP_SHARED, a, 0);
    void *mb = mmap(nullptr, len, PROT_READ, MAP_SHARED, b, 0);
    if (ma == MAP_FAILED || mb == MAP_FAILED)
        std::abort();
    bool same = std::memcmp(ma, mb, len) == 0;
    munmap(ma, len);
    munmap(mb, len);
    return same;
}

// Writes d's text to fd, replacing what it held.
static void
write_text(formatted_doc *d, int fd)
{
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)
        std::abort();
    if (write_doc_text(d, fd) != 0)
        std::abort();
}

extern "C" int
LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2 || size > 1 << 16)
        return 0;
    error_pause = false;
    static int text_fd = memfd_create("render-fuzz", 0);
    static int only_fd = memfd_create("render-fuzz-text-only", 0);
    if (text_fd < 0 || only_fd < 0)
        return 0;
    long start = mem_total;
    unsigned flags = data[0];
    unsigned more = data[1];
    static const unsigned char url[] = "http://fuzz.example/a/b.html";

    cache_entry_rec *e;
    if (cache_get_or_create(url, &e) != 0)
        std::abort();
    e->head =
        str_dup(flags & 64 ? "\r\nContent-Type: text/html; charset=utf-8\r\n"
                           : "\r\nContent-Type: text/html\r\n");
    if (size > 2)
        cache_add_data(e, 0, data + 2, static_cast<int>(size - 2));
    e->incomplete = 0;

    static unsigned char top[] = "";
    doc_options opt;
    opt.height = 25;
    opt.margin = 3;
    opt.assume_codepage = 1;
    opt.plain = flags & 1;
    opt.numbered_links = (flags >> 1) & 1;
    opt.images = (flags >> 2) & 1;
    opt.frames = (flags >> 2) & 1; // Both show what a page offers besides text.
    opt.color_mode = (flags >> 3) & 3;
    opt.avoid_dark_on_black = (flags >> 5) & 1;
    opt.table_order = (flags >> 5) & 1;
    opt.use_document_colours = !(flags & 128);
    opt.text_colour = {191, 191, 191};
    opt.link_colour = {0, 0, 255};
    opt.frame_name = top;
    opt.tables = more & 1;
    // The dump's 7-bit ASCII, Latin-1, KOI8-R or UTF-8.
    static const int koi8 = cp_lookup("koi8-r");
    static const int pages[] = {0, 1, koi8, CP_UTF8};
    opt.codepage = pages[more >> 1 & 3];

    location_view vs;
    if (location_view_init(&vs, url) == 0) {
        for (int width : {80, 20, 1, 132}) {
            opt.width = width;
            frame_view fv = {};
            get_formatted_doc(&vs, &fv, &opt);
            if (!fv.document)
                std::abort();
            formatted_doc *d = fv.document;
            // Every link cell and named position lies inside the text.
            for (int i = 0; i < d->link_count; i++)
                for (const doc_run &r : link_runs(&d->links[i]))
                    if (r.len <= 0 || r.y < 0 || r.y >= d->y || r.x < 0 ||
                        r.x + r.len > d->lines[r.y].length)
                        std::abort();
            for (int y = 0; y < d->y; y++)
                if (d->lines[y].length > d->x)
                    std::abort();
            if (d->y > 0 && d->lines[d->y - 1].length == 0)
                std::abort();
            write_text(d, text_fd);
            check_text(text_fd, opt.codepage == CP_UTF8, d->x);
            release_formatted_doc(&fv);
            // Formatted only for its text, without link records, the
            // page reads the same.
            if (width == 80) {
                doc_options text_opt = opt;
                text_opt.text_only = 1;
                get_formatted_doc(&vs, &fv, &text_opt);
                if (!fv.document || fv.document->link_count != 0)
                    std::abort();
                write_text(fv.document, only_fd);
                if (!same_text(text_fd, only_fd))
                    std::abort();
                release_formatted_doc(&fv);
            }
        }
        location_view_destroy(&vs);
    }
    format_cache_trim(true);
    if (e->refcount != 0 || !list_is_empty(&format_stack))
        std::abort();
    cache_shrink(true);
    cp_free_tables();
    if (mem_total != start)
        std::abort();
    return 0;
}
