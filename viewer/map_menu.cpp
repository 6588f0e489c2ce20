// viewer/map_menu.cpp: the menu of an image map's links.
#include "viewer/map_menu.h"

#include "document/image_map.h"
#include "net/cache.h"
#include "terminal/terminal.h"
#include "ui/menu.h"
#include "viewer/session.h"

// Reads the image map in a cache entry's first fragment and offers its links as a menu whose items
// point straight at the parsed entries. Choosing one hands its URL and target to open_url_target,
// with the session that was given to menu_open. The list ml must outlast the menu, so it passes to
// an empty window placed on the terminal before the menu opens; until that succeeds, the exits
// after a successful read free ml themselves.
static void
free_map_entries(void *ml)
{
    ptr_list_free(static_cast<ptr_list_word *>(ml));
}

static void
map_entry_chosen(terminal *, void *entry, void *ses)
{
    auto *e = static_cast<image_map_entry *>(entry);
    open_url_target(static_cast<session *>(ses), e->url, e->target);
}

void
offer_image_map(session *ses, cache_entry_rec *e, const unsigned char *name)
{
    if (list_is_empty(&e->fragments))
        return;
    fragment *f = list_entry<fragment>(e->fragments.next);
    // The map is read from one contiguous block, so the first fragment must start at offset 0 and
    // hold data.
    if (f->offset != 0 || f->length <= 0)
        return;
    const unsigned char *start = fragment_data(f);
    image_map_entry *entries;
    int count;
    ptr_list_word *ml;
    if (read_image_map(e->head, start, start + f->length, name, &entries,
                       &count, &ml, ses->map_base_url, ses->map_default_target,
                       ses->term->spec->charset, ses->doc_prefs.assume_codepage,
                       ses->doc_prefs.hard_assume) != 0)
        return;
    if (count == 0) {
        ptr_list_free(ml);
        return;
    }
    menu_item *items = menu_new(MENU_FREE_ITEMS);
    if (!items) {
        ptr_list_free(ml);
        return;
    }
    for (int i = 0; i < count; i++)
        menu_add_item(&items, plain_ref(as_chars(entries[i].label)),
                      plain_ref(""), plain_ref(""), map_entry_chosen,
                      &entries[i], 0);
    // The entries must outlive the menu: the window under it frees them
    // when the menu is gone.
    if (!window_add_empty(ses->term, free_map_entries, ml)) {
        ptr_list_free(ml);
        menu_free_items(items);
        return;
    }
    menu_open(ses->term, items, ses);
}
