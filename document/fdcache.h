// document/fdcache.h: the formatted-document cache.
//
// Formatting is expensive and the same document is shown again and again,
// so formatted documents are kept in format_cache, most recently used
// first, and a view that asks for a URL with options equal to those of a
// cached document shares it. A document in use by views is locked by its
// refcount; unused ones stay up to format_cache_size and go oldest first.
// A document whose cache entry changed (its version moved) is stale and
// is never handed out again; so is one formatted from only the beginning
// of its source, as memory ran out joining it: the memory may be there
// the next time.
//
// Every document holds a lock on its memory-cache entry from the moment
// it is made until it is freed, so the source outlives its formatting.
// The locks of unused documents are idle ones: the memory cache counts
// their sources against its limit and frees the documents of the sources
// it lets go, least recently used first.
//
// Main thread only.
#pragma once

#include "core/zemta.h"

struct doc_options;
struct frame_view;
struct location_view;

extern list_anchor format_cache;
// Documents on format_cache that no view uses.
extern int format_cache_entries;

// Gives fv the document of vs->url formatted with opt: a cached one when
// it is still valid, else a new one. fv's previous document is released
// first; fv->document stays null when memory ran out.
void get_formatted_doc(location_view *vs, frame_view *fv,
                       const doc_options *opt);
// fv stops using its document (nothing happens when it has none).
void release_formatted_doc(frame_view *fv);

// Frees stale documents, then unused ones, oldest first, while more than
// format_cache_size are unused, or all of them with `all`.
void format_cache_trim(bool all);
// Frees every unused document whose cache entry is gone or has changed,
// and those of the top of a page that has come whole.
void drop_stale_formatted();
// Lets the memory cache take back the locks of unused documents; called
// once at start-up.
void format_cache_register();
// Counts the unused documents again.
void recount_format_cache();
// INFO_COUNT: documents in the cache; INFO_IN_USE: those a view uses.
int formatted_info(int kind);
