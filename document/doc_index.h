// document/doc_index.h: the per-line indexes of a formatted document.
//
// The viewer walks links and searches text by line, so a document keeps,
// for every line, the first and last link that covers it, and (made on the
// first search only) the text of the document as a list of characters with
// the first and last of them on each line.
//
// Rules that are easy to break:
// - index_links sorts the document's links by number and drops those that
//   cover no cell: a link's index changes, so it runs once, as the last
//   step of formatting, before any view holds a selection in it.
// - Both indexes belong to the document and are freed with it. Without
//   memory a table stays null: navigation then finds no links, search no
//   text, and neither ever crashes on it.
//
// Main thread only.
#pragma once

#include "core/zemta.h"

struct formatted_doc;

// Sorts the links, drops the empty ones and fills line_first_link and
// line_last_link (-1 where no link covers the line); a document without
// links gets neither table.
void index_links(formatted_doc *d);

// Makes the search index when the document has none. The index reads the
// text as words divided by single spaces: a run of blanks is one space
// entry, every line of a formatting area ends in a space entry of no
// cells, frame characters count as blanks, and a wide character is one
// entry of two cells. True when the index is there.
bool make_search_index(formatted_doc *d);
