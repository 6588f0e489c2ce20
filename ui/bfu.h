// ui/bfu.h: the dialog toolkit.
//
// So far only the input history of text fields is here: a list of texts,
// newest first, at most HISTORY_MAX entries and no two alike. The "Go to
// URL" field's history is kept across runs in the configuration directory.
#pragma once

#include "core/zemta.h"

inline constexpr int HISTORY_MAX = 256;

struct history_entry {
    list_anchor link;
    unsigned char *text; // Owned.
};

struct input_history {
    int count;
    list_anchor entries; // Of history_entry, newest first.
};

// The history of the "Go to URL" field.
extern input_history goto_url_history;

void history_init(input_history *h);
// Moves or adds `text` to the head, dropping the oldest entries beyond
// HISTORY_MAX. A null history or an empty text is ignored; out of memory
// leaves the history as it was.
void history_add_line(input_history *h, const unsigned char *text);
void history_free(input_history *h);

// The "Go to URL" history in the configuration directory (zemta.his).
void history_file_load();
void history_file_save();
