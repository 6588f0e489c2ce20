// fuzz/render_fuzz.cpp: a whole document formatted from arbitrary bytes,
// through the formatted-document cache, at 80 and at 20 columns, and
// written out as text.
//
// The first byte chooses the document options (plain text, numbered
// links, images and frames, colour mode, dark colours together with the
// link order in tables, document colours, a UTF-8 header); the rest is the
// source. Tables are always laid out. Whatever the bytes, nothing may crash,
// every lock must be given back and mem_total must come back to where it
// started.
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
#include <fcntl.h>
#include <unistd.h>

extern "C" int
LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1 || size > 1 << 16)
        return 0;
    error_pause = false;
    static int null_fd = open("/dev/null", O_WRONLY);
    int start = mem_total;
    unsigned flags = data[0];
    static const unsigned char url[] = "http://fuzz.example/a/b.html";

    cache_entry_rec *e;
    if (cache_get_or_create(url, &e) != 0)
        std::abort();
    e->head =
        str_dup(flags & 64 ? "\r\nContent-Type: text/html; charset=utf-8\r\n"
                           : "\r\nContent-Type: text/html\r\n");
    if (size > 1)
        cache_add_data(e, 0, data + 1, static_cast<int>(size - 1));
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
    opt.tables = 1;
    opt.table_order = (flags >> 5) & 1;
    opt.use_document_colours = !(flags & 128);
    opt.text_colour = {191, 191, 191};
    opt.link_colour = {0, 0, 255};
    opt.frame_name = top;

    location_view vs;
    if (location_view_init(&vs, url) == 0) {
        for (int width : {80, 20}) {
            opt.width = width;
            frame_view fv = {};
            get_formatted_doc(&vs, &fv, &opt);
            if (!fv.document)
                std::abort();
            formatted_doc *d = fv.document;
            // Every link cell and named position lies inside the text.
            for (int i = 0; i < d->link_count; i++)
                for (int k = 0; k < d->links[i].npos; k++) {
                    doc_point p = d->links[i].pos[k];
                    if (p.y < 0 || p.y >= d->y || p.x < 0 ||
                        p.x >= d->lines[p.y].length)
                        std::abort();
                }
            for (int y = 0; y < d->y; y++)
                if (d->lines[y].length > d->x)
                    std::abort();
            if (d->y > 0 && d->lines[d->y - 1].length == 0)
                std::abort();
            write_doc_text(d, null_fd);
            release_formatted_doc(&fv);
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
