// document/image_map.h: reading a client-side image map from a source.
//
// An image with "usemap" becomes a link to "MAP@" and the map's URL; when
// the reader follows it, the document holding the map is loaded and its
// MAP element read here into a list of entries, one per distinct link
// (URL and target) of its AREA and A elements, which the viewer offers as
// a menu.
//
// Who frees what: every block of a successful read (the entry array, each
// entry's label, URL and target) is on the pointer list *ml, freed with
// ptr_list_free when the entries are no longer needed. A failed read
// leaves nothing allocated.
//
// Main thread only (the code-page tables are shared).
#pragma once

#include "core/zemta.h"

struct image_map_entry {
    unsigned char *label;  // UTF-8: the alt text or link text, else the URL.
    unsigned char *url;    // Absolute.
    unsigned char *target; // Never null; "" for the frame of the link.
};

// Reads the map named `name` (any case; null or "" takes the first MAP)
// from the source [start, end) whose response header is `head`. Entry URLs
// are joined with `base`; an entry without a target of its own (or with
// "_self") gets `target`, else "". Texts are converted from the source's
// code page (found as the renderer finds it, from the header and META
// lines, else assume_cp) for terminal_cp. 0 with *entries (*count of them)
// and *ml; -1 when the map is missing, not closed by /MAP, or memory ran
// out at the start.
[[nodiscard]] int
read_image_map(const unsigned char *head, const unsigned char *start,
               const unsigned char *end, const unsigned char *name,
               image_map_entry **entries, int *count, ptr_list_word **ml,
               const unsigned char *base, const unsigned char *target,
               int terminal_cp, int assume_cp, int hard_assume);
