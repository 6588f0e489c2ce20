// viewer/view.h: document views and the text output of a formatted
// document.
//
// A frame_view shows one formatted document in a rectangle of a terminal;
// it holds a reference on that document (taken and given back by the
// formatted-document cache, document/fdcache.h). The record is the
// document layer's (document/doc_view.h), since the cache fills it.
// Drawing comes with the interactive terminal; what is here is the
// plain-text output that -dump and "Save formatted document" write.
//
// Main thread only.
#pragma once

#include "core/zemta.h"
#include "document/doc_view.h"
#include "terminal/terminal.h"

// Writes every line of d as text to fd in the document's code page, with
// "\n" after each line: blanks as spaces and control characters as ".";
// on an 8-bit page one byte per cell and frame characters as ASCII, in
// UTF-8 each character once and frame characters as box drawing. 0, or -1
// when a write failed or memory ran out (errno tells which write error; 0
// after a short write).
int write_doc_text(formatted_doc *d, int fd);
