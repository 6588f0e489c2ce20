// net/cache.h: the memory cache of fetched documents.
//
// Every document the program fetches lives here, whatever its protocol:
// the protocol writes the received bytes into an entry and every reader
// (formatter, download, dump) reads them from it. An entry holds its data
// as fragments at byte offsets, sorted and never overlapping, so that a
// transfer can resume in the middle and a large download can be freed from
// the front while it is consumed.
//
// Entries are owned by the cache. A user that keeps a pointer to an entry
// across turns of the event loop locks it (refcount); only unlocked entries
// that no connection is filling are ever deleted, by cache_shrink. The
// list is kept most recently used first. A lock that serves no one now
// (a formatted document that no view shows) is idle: its owner registers
// how to tell and how to give it up, and cache_shrink counts and deletes
// entries with only idle locks like unlocked ones.
//
// Only data bytes count in cache_size; fragment and entry headers do not.
//
// Main thread only.
#pragma once

#include "core/zemta.h"

#include <cstdint>

// One run of bytes of a document; the bytes follow the record in the same
// block (fragment_data).
struct fragment {
    list_anchor link;
    // 64-bit: a download of several gigabytes passes through here.
    std::int64_t offset;   // Of the first byte in the document.
    std::int64_t length;   // Bytes held.
    std::int64_t capacity; // Bytes allocated for data.
};

struct cache_entry_rec {
    list_anchor link;
    // Without a proxy prefix; emptied (first byte 0) when a large transfer
    // is detached from it, which hides it from lookups.
    unsigned char *url;
    unsigned char *head;     // Response header text, or null.
    unsigned char *redirect; // Redirect target, or null.
    int redirect_as_get;     // Follow the redirect without POST data.
    std::int64_t length;     // Highest end offset ever stored.
    int incomplete;          // Until the protocol has stored everything.
    int gc_mark;
    unsigned char *last_modified; // For conditional requests, or null.
    std::int64_t stored_bytes;    // Sum of the fragments' lengths.
    list_anchor fragments;
    // Changes with every change of the data, so that derived data (the
    // formatted documents) can tell whether it is still valid.
    int version;
    int refcount;               // Users locking the entry.
    unsigned char *cipher_text; // The TLS cipher of the transfer, or null.
};

// Sum of stored_bytes over all entries.
extern std::int64_t cache_size;

inline unsigned char *
fragment_data(fragment *f)
{
    return reinterpret_cast<unsigned char *>(f + 1);
}

// The URL behind a proxy prefix ("proxy://host:port/URL"), else the URL.
const unsigned char *strip_proxy_prefix(const unsigned char *url);

// 0 and the entry whose URL is the given one (proxy prefix ignored), which
// becomes the most recently used; -1 when there is none.
int cache_lookup(const unsigned char *url, cache_entry_rec **entry);
// The same without making it the most recently used: for checks and
// releases, which are no use of the entry.
int cache_peek(const unsigned char *url, cache_entry_rec **entry);

// 0 and the entry for the URL, created empty and incomplete when there is
// none; -1 when memory ran out. Creating first gives memory back.
int cache_get_or_create(const unsigned char *url, cache_entry_rec **entry);

// Makes the entry for url (created when there is none) complete and a
// redirect, followed without POST data, to the first len bytes of url with
// "/" added: a directory named without its trailing slash. 0 and the
// entry; -1 when memory ran out.
int cache_redirect_to_directory(const unsigned char *url, int len,
                                cache_entry_rec **entry);

// Stores count bytes at offset. 1 when bytes were stored that the entry
// did not hold before, 0 when it held all of them already, -1 when memory
// ran out (those bytes are missing then) or the range is not valid. Bytes
// that differ from those held replace them, and everything after the new
// bytes is dropped: it cannot belong to the same version of the document.
int cache_add_data(cache_entry_rec *e, std::int64_t offset,
                   const unsigned char *bytes, int count);

// Room ahead, for a protocol that knows how much is coming: the fragment
// that holds the byte at offset grows so that it can hold `capacity` bytes
// from there. Bytes then stored after its end fill it in place, so that the
// document stays in one block, which its readers need not join (joining
// holds it twice for a while). Room is not data: cache_size does not count
// it, and cache_finish gives back what stayed unused. 0, or -1 when memory
// ran out or no fragment holds that byte (nothing changed).
int cache_reserve(cache_entry_rec *e, std::int64_t offset,
                  std::int64_t capacity);

// Joins the run of touching fragments that starts at offset 0 into one,
// growing the first fragment over the others a step at a time, so that
// the entry never holds its bytes twice. 0 when that run is one fragment
// now (or there is no data at offset 0); -1 when memory ran out first:
// the entry still holds every byte, the first fragment what was joined.
[[nodiscard]] int cache_merge_fragments(cache_entry_rec *e);

// Drops everything at and after offset; `final` gives the spare capacity
// of the last fragment back.
void cache_truncate(cache_entry_rec *e, std::int64_t offset, bool final);
// The document ends at `length`: what an earlier, longer version left
// beyond goes, with the spare capacity, and the entry is complete.
void cache_finish(cache_entry_rec *e, std::int64_t length);

// Drops everything before offset.
void cache_drop_before(cache_entry_rec *e, std::int64_t offset);

// Drops all data; the entry is empty and incomplete again.
void cache_clear_entry(cache_entry_rec *e);

// Removes and frees an entry that nobody locks or fills (anything else is
// an internal error).
void cache_delete(cache_entry_rec *e);

// Deletes least recently used entries until the unlocked data fits in
// nine tenths of memory_cache_size; with `all`, every entry that can go.
// Entries with only idle locks count as unlocked; their owner gives the
// locks up before they go.
void cache_shrink(bool all);

// The owner of idle locks. only_idle: whether every lock on e is idle (e
// is locked). release: gives up the idle locks on e, which is then
// unlocked; it may look entries up.
struct cache_lock_owner {
    bool (*only_idle)(const cache_entry_rec *e);
    void (*release)(cache_entry_rec *e);
};
// Called once at start-up.
void cache_register_lock_owner(const cache_lock_owner *o);

// INFO_SIZE, INFO_COUNT, INFO_IN_USE, INFO_LOADING: a number; INFO_LIST:
// the address of the list anchor (entries are cache_entry_rec).
std::intptr_t cache_info(int kind);
