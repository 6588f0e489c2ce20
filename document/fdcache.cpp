// document/fdcache.cpp: the formatted-document cache.
#include "document/fdcache.h"

#include "config/default.h"
#include "core/select.h"
#include "document/doc_view.h"
#include "document/html_r.h"
#include "net/cache.h"

#include <cstring>

list_anchor format_cache = {&format_cache, &format_cache};
int format_cache_entries;

static formatted_doc *
doc_of(list_anchor *a)
{
    return list_entry<formatted_doc>(a);
}

static void
move_to_front(formatted_doc *f)
{
    list_remove(&f->link);
    list_add_first(&format_cache, &f->link);
}

static void
drop_document(formatted_doc *f)
{
    list_remove(&f->link);
    free_formatted_doc(f);
    format_cache_entries--;
    mem_trim_after_large_free();
}

void
release_formatted_doc(frame_view *fv)
{
    formatted_doc *f = fv->document;
    if (!f)
        return;
    fv->document = nullptr;
    move_to_front(f);
    if (--f->refcount < 0)
        internal_error("format_cache refcount underflow");
    if (f->refcount == 0)
        format_cache_entries++;
}

static void
take_document(frame_view *fv, formatted_doc *f)
{
    fv->document = f;
    fv->width = f->options.width;
    fv->height = f->options.height;
    fv->x = f->options.x_pos;
    fv->y = f->options.y_pos;
}

// A new document for entry e, made at the front of the cache and given
// to fv; false when memory ran out.
static bool
make_document(cache_entry_rec *e, const unsigned char *url, frame_view *fv,
              const doc_options *opt)
{
    formatted_doc *f = new_formatted_doc(url, opt);
    if (!f)
        return false;
    f->refcount = 1;
    list_add_first(&format_cache, &f->link);
    take_document(fv, f);
    int start = get_time_ms();
    format_document(e, f);
    f->format_time = ms_between(get_time_ms(), start);
    return true;
}

void
get_formatted_doc(location_view *vs, frame_view *fv, const doc_options *opt)
{
    release_formatted_doc(fv);
    drop_saved_cells(fv);
    fv->drawn_x = fv->drawn_y = -1;

    for (list_anchor *a = format_cache.next; a != &format_cache; a = a->next) {
        formatted_doc *f = doc_of(a);
        if (std::strcmp(as_chars(f->url), as_chars(vs->url)) ||
            !doc_options_equal(&f->options, opt))
            continue;
        cache_entry_rec *e;
        if (cache_lookup(f->url, &e) != 0)
            internal_error("file %s disappeared from cache", as_chars(f->url));
        if (e->version == f->use_tag && !f->source_cut) {
            move_to_front(f);
            if (f->refcount++ == 0)
                format_cache_entries--;
            take_document(fv, f);
            return;
        }
        // Stale: the entry changed since, or memory ran out joining its
        // source, which may fit now. Documents still on a screen stay
        // until their views let go.
        if (f->refcount == 0) {
            a = a->prev;
            drop_document(f);
        }
    }

    cache_entry_rec *e;
    if (cache_lookup(vs->url, &e) != 0)
        internal_error("document to format not found");
    e->refcount++;
    // Room for the new document first.
    format_cache_trim(false);
    cache_shrink(false);
    if (!make_document(e, vs->url, fv, opt))
        e->refcount--;
}

void
drop_stale_formatted()
{
    for (list_anchor *a = format_cache.next; a != &format_cache; a = a->next) {
        formatted_doc *f = doc_of(a);
        if (f->refcount)
            continue;
        cache_entry_rec *e;
        // The top of a page formatted to show it early is of no more use
        // once the whole page has come.
        if (cache_peek(f->url, &e) == 0 && e->version == f->use_tag &&
            !f->source_cut && !(f->options.source_limit > 0 && !e->incomplete))
            continue;
        a = a->prev;
        drop_document(f);
    }
}

void
format_cache_trim(bool all)
{
    drop_stale_formatted();
    if (format_cache_entries < 0)
        internal_error("format_cache_entries underflow");
    for (list_anchor *a = format_cache.prev;
         a != &format_cache &&
         (all || format_cache_entries > format_cache_size);
         a = a->prev) {
        formatted_doc *f = doc_of(a);
        if (f->refcount)
            continue;
        a = a->next;
        drop_document(f);
    }
}

// Whether the documents of f are those of entry e.
static bool
made_from(const formatted_doc *f, const cache_entry_rec *e)
{
    return !std::strcmp(as_chars(strip_proxy_prefix(f->url)), as_chars(e->url));
}

// Unused documents lock their sources only to be quick when shown again:
// the memory cache may take those locks back for room.
static bool
only_unused_documents(const cache_entry_rec *e)
{
    int unused = 0;
    for (formatted_doc *f : list_range<formatted_doc>(&format_cache))
        if (made_from(f, e)) {
            if (f->refcount)
                return false;
            unused++;
        }
    return unused > 0 && unused == e->refcount;
}

static void
drop_unused_documents(cache_entry_rec *e)
{
    for (list_anchor *a = format_cache.next; a != &format_cache; a = a->next) {
        formatted_doc *f = doc_of(a);
        if (!f->refcount && made_from(f, e)) {
            a = a->prev;
            drop_document(f);
        }
    }
}

static constexpr cache_lock_owner unused_documents = {
    .only_idle = only_unused_documents,
    .release = drop_unused_documents,
};

void
format_cache_register()
{
    cache_register_lock_owner(&unused_documents);
}

void
recount_format_cache()
{
    format_cache_entries = 0;
    for (formatted_doc *f : list_range<formatted_doc>(&format_cache))
        if (!f->refcount)
            format_cache_entries++;
}

int
formatted_info(int kind)
{
    int n = 0;
    switch (kind) {
    case INFO_COUNT:
        for (formatted_doc *f : list_range<formatted_doc>(&format_cache)) {
            (void)f;
            n++;
        }
        return n;
    case INFO_IN_USE:
        for (formatted_doc *f : list_range<formatted_doc>(&format_cache))
            if (f->refcount)
                n++;
        return n;
    default:
        internal_error("formatted_info: bad request");
    }
}
