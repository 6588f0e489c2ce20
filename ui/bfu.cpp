// ui/bfu.cpp: the dialog toolkit.
#include "ui/bfu.h"

#include "config/default.h"

#include <cstdio>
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

static constexpr const char URL_HISTORY_FILE[] = "zemta.his";
static constexpr int HISTORY_LINE_MAX = 4095;

void
history_file_load()
{
    if (anonymous || !config_home)
        return;
    unsigned char *path = config_file_path(URL_HISTORY_FILE);
    if (!path)
        return;
    FILE *f = std::fopen(as_chars(path), "rb");
    mem_free(path);
    if (!f)
        return;
    char line[HISTORY_LINE_MAX + 1];
    while (std::fgets(line, sizeof line, f)) {
        // Drop the line feed; a last line without one keeps its last byte.
        std::size_t n = std::strlen(line);
        if (n > 0 && line[n - 1] == '\n')
            line[n - 1] = 0;
        history_add_line(&goto_url_history, as_bytes(line));
    }
    std::fclose(f);
}

void
history_file_save()
{
    if (anonymous || !config_home)
        return;
    int len;
    unsigned char *text = str_new(&len);
    if (!text)
        return;
    // Oldest first, so that loading, which adds to the front, restores the
    // order.
    int lines = 0;
    for (list_anchor *a = goto_url_history.entries.prev;
         a != &goto_url_history.entries && lines < HISTORY_MAX + 1;
         a = a->prev, lines++) {
        str_add(&text, &len, list_entry<history_entry>(a)->text);
        str_add_char(&text, &len, '\n');
    }
    unsigned char *path = config_file_path(URL_HISTORY_FILE);
    if (path) {
        write_file_atomically(as_chars(path), text, len, 0600);
        mem_free(path);
    }
    mem_free(text);
}
