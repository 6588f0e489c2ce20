// tests/document/formatted_source.h: a source formatted in-process, the
// way a view gets its document: a memory-cache entry holding the bytes,
// the formatted-document cache, and the document's text as -dump writes it;
// also the text of a link's cells, for tests that read links.
#pragma once

#include "document/fdcache.h"
#include "document/html_r.h"
#include "net/cache.h"
#include "viewer/session.h"
#include "viewer/view.h"

#include <cstdio>
#include <string>
#include <unistd.h>

// The options of a screen of 80 x 23 cells without colours, with frames
// and tables; tests change what they need.
inline doc_options
test_doc_options()
{
    static unsigned char top_level[] = "";
    doc_options o;
    o.width = 80;
    o.height = 23;
    o.y_pos = 1;
    o.tables = 1;
    o.frames = 1;
    o.margin = 3;
    o.text_colour = {170, 170, 170};
    o.link_colour = {0, 0, 255};
    o.frame_name = top_level;
    return o;
}

// What write_doc_text writes for d (the lines as -dump writes them) into
// *out; false, with *out untouched, when no temporary file could be made
// or writing failed.
inline bool
written_text(formatted_doc *d, std::string *out)
{
    std::FILE *f = std::tmpfile();
    if (!f)
        return false;
    bool ok = write_doc_text(d, fileno(f)) == 0;
    if (ok) {
        std::rewind(f);
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            out->append(buf, n);
    }
    std::fclose(f);
    return ok;
}

// The characters of a link's cells, found through its runs; a run that
// leaves the text ends it with "(run outside the text)".
inline std::string
link_text(formatted_doc *d, const doc_link &l)
{
    std::string s;
    for (const doc_run &r : link_runs(&l)) {
        if (r.len <= 0 || r.y < 0 || r.y >= d->y || r.x < 0 ||
            r.x + r.len > d->lines[r.y].length)
            return s + "(run outside the text)";
        for (int x = r.x; x < r.x + r.len; x++)
            s += static_cast<char>(cell_char(doc_get_cell(d, x, r.y)));
    }
    return s;
}

// Formats `html` as the document at `url`; everything is given back when
// it goes out of scope.
class formatted_source {
  public:
    formatted_source(const std::string &html, const doc_options &o,
                     const char *url = "http://example.com/dir/page.html")
    {
        // Out of memory (in tests that fail allocations) there is no
        // document.
        if (cache_get_or_create(as_bytes(url), &entry_) != 0) {
            entry_ = nullptr;
            return;
        }
        if (!html.empty() && cache_add_data(entry_, 0, as_bytes(html.data()),
                                            static_cast<int>(html.size())) < 0)
            return;
        if (location_view_init(&vs_, as_bytes(url)) != 0)
            return;
        view_.vstate = &vs_;
        get_formatted_doc(&vs_, &view_, &o);
    }
    formatted_source(const formatted_source &) = delete;
    formatted_source &operator=(const formatted_source &) = delete;
    ~formatted_source()
    {
        release_formatted_doc(&view_);
        drop_saved_cells(&view_);
        location_view_destroy(&vs_);
        format_cache_trim(true);
        if (entry_)
            cache_delete(entry_);
    }

    // Null when memory ran out.
    formatted_doc *doc() const { return view_.document; }

    // The lines as -dump writes them; empty without a document or when
    // writing failed.
    std::string text() const
    {
        std::string out;
        if (doc())
            (void)written_text(doc(), &out);
        return out;
    }

  private:
    cache_entry_rec *entry_ = nullptr;
    location_view vs_ = {};
    frame_view view_ = {};
};
