// ui/bfu.cpp: the dialog toolkit.
#include "ui/bfu.h"

#include <cstring>

input_history goto_url_history = {
    0, {&goto_url_history.entries, &goto_url_history.entries}};

void
history_init(input_history *h)
{
    h->count = 0;
    list_init(&h->entries);
}

static void
remove_entry(input_history *h, history_entry *e)
{
    list_remove(&e->link);
    mem_free(e->text);
    mem_free(e);
    h->count--;
}

void
history_add_line(input_history *h, const unsigned char *text)
{
    if (!h || !text || !*text)
        return;
    auto *e = static_cast<history_entry *>(mem_alloc(sizeof(history_entry)));
    if (!e)
        return;
    e->text = str_dup(text);
    if (!e->text) {
        mem_free(e);
        return;
    }
    for (list_anchor *a = h->entries.next; a != &h->entries; a = a->next) {
        auto *old = list_entry<history_entry>(a);
        if (std::strcmp(as_chars(old->text), as_chars(text)))
            continue;
        a = a->prev;
        remove_entry(h, old);
    }
    list_add_first(&h->entries, &e->link);
    h->count++;
    while (h->count > HISTORY_MAX)
        remove_entry(h, list_entry<history_entry>(h->entries.prev));
}

void
history_free(input_history *h)
{
    while (!list_is_empty(&h->entries))
        remove_entry(h, list_entry<history_entry>(h->entries.next));
}
