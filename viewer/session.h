// viewer/session.h: sessions, their history and the loading of documents.
//
// Only the view state of one shown document is part of the program so far:
// the record that remembers where the reader is in a document, which the
// dump mode needs to have a document formatted (a record of the document
// layer, document/doc_view.h, since the formatted-document cache reads
// it). Sessions, locations, frames and the history come with the
// interactive terminal.
//
// A location_view owns its URL and its pending fragment; the view that
// shows it is not owned. Main thread only.
#pragma once

#include "core/zemta.h"
#include "document/doc_view.h"

// A fresh state for url: everything 0 but selected_link and plain -1.
// 0, or -1 when memory ran out (vs then owns nothing).
[[nodiscard]] int location_view_init(location_view *vs,
                                     const unsigned char *url);
// Frees what vs owns; vs may be reused with location_view_init.
void location_view_destroy(location_view *vs);
