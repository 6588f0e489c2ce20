// net/cache.cpp: cache entries, their fragments and the collection that
// keeps the cache within memory_cache_size.
#include "net/cache.h"

#include "config/default.h"
#include "net/dns.h"
#include "net/sched.h"

#include <algorithm>
#include <climits>
#include <cstring>

// Fragments grow in place up to a multiple of this, so a transfer that
// arrives in many small reads fills one block.
inline constexpr int FRAGMENT_GRAIN = 16384;

static list_anchor cache_list = {&cache_list, &cache_list};
std::int64_t cache_size;
static unsigned version_counter;

static void
new_version(cache_entry_rec *e)
{
    e->version = static_cast<int>(++version_counter & INT_MAX);
}

// Adds delta to both the entry's and the cache's byte count.
static void
account(cache_entry_rec *e, std::int64_t delta)
{
    e->stored_bytes += delta;
    cache_size += delta;
    if (cache_size < 0)
        internal_error("cache_size underflow: %ld",
                       static_cast<long>(cache_size));
}

static const cache_lock_owner *lock_owner;

void
cache_register_lock_owner(const cache_lock_owner *o)
{
    lock_owner = o;
}

// An entry that may not be deleted: a session or download holds it, or a
// connection is filling it. Locks that their owner would give up for
// memory do not count.
static bool
in_use(const cache_entry_rec *e)
{
    if (connection_uses_entry(e))
        return true;
    return e->refcount != 0 && !(lock_owner && lock_owner->only_idle(e));
}

static fragment *
fragment_of(list_anchor *a)
{
    return list_entry<fragment>(a);
}

static std::int64_t
fragment_end(const fragment *f)
{
    return f->offset + f->length;
}

static void
remove_fragment(cache_entry_rec *e, fragment *f)
{
    list_remove(&f->link);
    account(e, -f->length);
    mem_free(f);
}

// Resizes f's block to hold `capacity` data bytes and keeps it on its list;
// null (and f unchanged) when memory ran out.
static fragment *
resize_fragment(fragment *f, std::int64_t capacity)
{
    list_anchor *prev = f->link.prev;
    list_remove(&f->link);
    auto *n = static_cast<fragment *>(
        mem_realloc(f, sizeof(fragment) + static_cast<std::size_t>(capacity)));
    if (!n) {
        list_add_after(prev, &f->link);
        return nullptr;
    }
    n->capacity = capacity;
    list_add_after(prev, &n->link);
    return n;
}

// A fragment holding a copy of the bytes, with room to grow; not linked.
static fragment *
new_fragment(std::int64_t offset, const unsigned char *bytes, int count)
{
    if (count > INT_MAX - FRAGMENT_GRAIN)
        return nullptr;
    std::int64_t capacity = (count | (FRAGMENT_GRAIN - 1)) + 1;
    auto *f = static_cast<fragment *>(
        mem_alloc(sizeof(fragment) + static_cast<std::size_t>(capacity)));
    if (!f)
        return nullptr;
    f->offset = offset;
    f->length = count;
    f->capacity = capacity;
    std::memcpy(fragment_data(f), bytes, static_cast<std::size_t>(count));
    return f;
}

static bool
starts_with_proxy(const unsigned char *url)
{
    const char *prefix = "proxy://";
    for (int i = 0; prefix[i]; i++) {
        unsigned char c = url[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<unsigned char>(c + 32);
        if (c != static_cast<unsigned char>(prefix[i]))
            return false;
    }
    return true;
}

const unsigned char *
strip_proxy_prefix(const unsigned char *url)
{
    if (!starts_with_proxy(url))
        return url;
    const char *slash = std::strchr(as_chars(url) + 8, '/');
    return slash ? as_bytes(slash + 1) : url;
}

int
cache_peek(const unsigned char *url, cache_entry_rec **entry)
{
    const unsigned char *u = strip_proxy_prefix(url);
    // Detached entries have an empty URL: nothing may find them.
    if (!*u)
        return -1;
    for (cache_entry_rec *e : list_range<cache_entry_rec>(&cache_list)) {
        if (std::strcmp(as_chars(e->url), as_chars(u)))
            continue;
        *entry = e;
        return 0;
    }
    return -1;
}

int
cache_lookup(const unsigned char *url, cache_entry_rec **entry)
{
    if (cache_peek(url, entry) != 0)
        return -1;
    list_remove(&(*entry)->link);
    list_add_first(&cache_list, &(*entry)->link);
    return 0;
}

int
cache_get_or_create(const unsigned char *url, cache_entry_rec **entry)
{
    if (!cache_lookup(url, entry))
        return 0;
    // Make room first: old host-name answers, then the least used entries.
    // The formatted documents give memory back here too once they are part
    // of the program.
    dns_cache_shrink(false);
    cache_shrink(false);
    auto *e = mem_calloc<cache_entry_rec>();
    if (!e)
        return -1;
    e->url = str_dup(strip_proxy_prefix(url));
    if (!e->url) {
        mem_free(e);
        return -1;
    }
    e->incomplete = 1;
    list_init(&e->fragments);
    new_version(e);
    list_add_first(&cache_list, &e->link);
    *entry = e;
    return 0;
}

// Joins every fragment that overlaps `cur` into it. Overlapping bytes that
// differ set *changed; the bytes of `cur` win.
static void
merge_following(cache_entry_rec *e, fragment *cur, bool *changed)
{
    while (cur->link.next != &e->fragments) {
        fragment *next = fragment_of(cur->link.next);
        std::int64_t cur_end = fragment_end(cur);
        if (next->offset >= cur_end)
            return;
        std::int64_t next_end = fragment_end(next);
        std::int64_t overlap =
            (next_end < cur_end ? next_end : cur_end) - next->offset;
        if (std::memcmp(fragment_data(cur) + (next->offset - cur->offset),
                        fragment_data(next), static_cast<std::size_t>(overlap)))
            *changed = true;
        if (next_end > cur_end) {
            std::int64_t length = next_end - cur->offset;
            fragment *grown =
                length <= cur->capacity ? cur : resize_fragment(cur, length);
            if (!grown) {
                // No memory to join them: the later fragment gives up its
                // overlapping front instead, so nothing overlaps.
                std::memmove(fragment_data(next), fragment_data(next) + overlap,
                             static_cast<std::size_t>(next->length - overlap));
                next->offset = cur_end;
                next->length -= overlap;
                account(e, -overlap);
                return;
            }
            cur = grown;
            std::memcpy(fragment_data(cur) + cur->length,
                        fragment_data(next) + overlap,
                        static_cast<std::size_t>(next_end - cur_end));
            account(e, next_end - cur_end);
            cur->length = length;
        }
        remove_fragment(e, next);
    }
}

int
cache_redirect_to_directory(const unsigned char *url, int len,
                            cache_entry_rec **entry)
{
    cache_entry_rec *e;
    if (cache_get_or_create(url, &e) != 0)
        return -1;
    auto *target = static_cast<unsigned char *>(
        mem_alloc(static_cast<std::size_t>(len) + 2));
    if (!target)
        return -1;
    std::memcpy(target, url, static_cast<std::size_t>(len));
    target[len] = '/';
    target[len + 1] = 0;
    if (e->redirect)
        mem_free(e->redirect);
    e->redirect = target;
    e->redirect_as_get = 1;
    e->incomplete = 0;
    *entry = e;
    return 0;
}

int
cache_add_data(cache_entry_rec *e, std::int64_t offset,
               const unsigned char *bytes, int count)
{
    if (count == 0)
        return 0;
    if (count < 0 || offset < 0 || offset > INT64_MAX - count)
        return -1;
    std::int64_t end = offset + count;
    if (end > e->length)
        e->length = end;
    new_version(e);

    bool changed = false;
    int result = 0;
    fragment *cur = nullptr;
    list_anchor *place = &e->fragments; // Where to link a fresh fragment.
    fragment *cut = nullptr;            // Ends at `offset` once it is in.
    for (list_anchor *a = e->fragments.next; a != &e->fragments; a = a->next) {
        fragment *f = fragment_of(a);
        if (f->offset > offset)
            break;
        std::int64_t f_end = fragment_end(f);
        if (f_end < offset) {
            place = a;
            continue;
        }
        unsigned char *at = fragment_data(f) + (offset - f->offset);
        std::int64_t overlap = (end < f_end ? end : f_end) - offset;
        if (std::memcmp(at, bytes, static_cast<std::size_t>(overlap)))
            changed = true;
        if (end <= f_end) {
            std::memcpy(at, bytes, static_cast<std::size_t>(count));
            cur = f;
            break;
        }
        result = 1;
        if (end - f->offset <= f->capacity) {
            std::memcpy(at, bytes, static_cast<std::size_t>(count));
            account(e, end - f_end);
            f->length = end - f->offset;
            cur = f;
            break;
        }
        place = a;
        cut = f;
        break;
    }
    if (!cur) {
        fragment *n = new_fragment(offset, bytes, count);
        if (!n)
            return -1;
        if (cut) {
            // The new fragment takes over the bytes from `offset` on.
            account(e, -(fragment_end(cut) - offset));
            cut->length = offset - cut->offset;
            if (cut->length == 0) {
                place = cut->link.prev;
                remove_fragment(e, cut);
            }
        }
        list_add_after(place, &n->link);
        account(e, count);
        result = 1;
        cur = n;
    }
    merge_following(e, cur, &changed);
    if (changed)
        cache_truncate(e, end, false);
    return result;
}

int
cache_reserve(cache_entry_rec *e, std::int64_t offset, std::int64_t capacity)
{
    if (offset < 0 || capacity < 0 || offset > INT64_MAX - capacity)
        return -1;
    for (fragment *f : list_range<fragment>(&e->fragments)) {
        if (f->offset > offset)
            break;
        if (fragment_end(f) <= offset)
            continue;
        std::int64_t need = offset - f->offset + capacity;
        if (f->capacity >= need)
            return 0;
        return resize_fragment(f, need) ? 0 : -1;
    }
    return -1;
}

// The join grows the first fragment in about this many steps, so that
// the part it has taken in and the fragments still to come together hold
// little more than the document: one step of growth beyond it.
inline constexpr int JOIN_STEPS = 16;
// Smaller steps would only call the allocator more often.
inline constexpr std::int64_t JOIN_MIN_STEP = std::int64_t{1} << 20;

int
cache_merge_fragments(cache_entry_rec *e)
{
    if (list_is_empty(&e->fragments))
        return 0;
    fragment *first = fragment_of(e->fragments.next);
    if (first->offset != 0)
        return 0;
    std::int64_t end = fragment_end(first);
    for (list_anchor *a = first->link.next; a != &e->fragments; a = a->next) {
        fragment *f = fragment_of(a);
        if (f->offset < end)
            internal_error("fragments overlay");
        if (f->offset != end)
            break;
        end = fragment_end(f);
    }
    std::int64_t step = std::max(end / JOIN_STEPS, JOIN_MIN_STEP);
    // Each step grows the first fragment over the next fragments of the
    // run, one at least and as many as fit in a step, moves their bytes in
    // and frees them at once. A large block grows by remapping its pages,
    // not by copying them, and a freed fragment's memory goes back before
    // the next step takes more.
    while (first->length < end) {
        std::int64_t reach = first->length;
        for (list_anchor *a = first->link.next; reach < end; a = a->next) {
            fragment *f = fragment_of(a);
            if (reach > first->length && fragment_end(f) - first->length > step)
                break;
            reach = fragment_end(f);
        }
        if (first->capacity < reach) {
            fragment *grown = resize_fragment(first, reach);
            if (!grown)
                return -1; // What was joined so far stays joined.
            first = grown;
        }
        while (first->length < reach) {
            fragment *f = fragment_of(first->link.next);
            std::memcpy(fragment_data(first) + first->length, fragment_data(f),
                        static_cast<std::size_t>(f->length));
            // The bytes only move: the entry holds as many as before.
            first->length += f->length;
            list_remove(&f->link);
            mem_free(f);
        }
        mem_trim_after_large_free();
    }
    return 0;
}

void
cache_truncate(cache_entry_rec *e, std::int64_t offset, bool final)
{
    if (e->length > offset)
        e->length = offset;
    for (list_anchor *a = e->fragments.next; a != &e->fragments; a = a->next) {
        fragment *f = fragment_of(a);
        std::int64_t f_end = fragment_end(f);
        if (f->offset >= offset) {
            a = a->prev;
            remove_fragment(e, f);
            continue;
        }
        if (f_end > offset) {
            account(e, -(f_end - offset));
            f->length = offset - f->offset;
            f_end = offset;
        }
        // The document ends here: keep no room to grow.
        if (final && f_end == offset && f->capacity > f->length)
            if (fragment *n = resize_fragment(f, f->length))
                a = &n->link;
    }
}

void
cache_finish(cache_entry_rec *e, std::int64_t length)
{
    cache_truncate(e, length, true);
    e->incomplete = 0;
}

void
cache_drop_before(cache_entry_rec *e, std::int64_t offset)
{
    for (list_anchor *a = e->fragments.next; a != &e->fragments; a = a->next) {
        fragment *f = fragment_of(a);
        if (fragment_end(f) <= offset) {
            a = a->prev;
            remove_fragment(e, f);
            continue;
        }
        if (f->offset < offset) {
            std::int64_t drop = offset - f->offset;
            std::memmove(fragment_data(f), fragment_data(f) + drop,
                         static_cast<std::size_t>(f->length - drop));
            f->offset = offset;
            f->length -= drop;
            account(e, -drop);
        }
        return;
    }
}

void
cache_clear_entry(cache_entry_rec *e)
{
    while (!list_is_empty(&e->fragments))
        remove_fragment(e, fragment_of(e->fragments.next));
    e->length = 0;
    e->incomplete = 1;
    if (e->last_modified) {
        mem_free(e->last_modified);
        e->last_modified = nullptr;
    }
    new_version(e);
}

static void
free_text(unsigned char *s)
{
    if (s)
        mem_free(s);
}

void
cache_delete(cache_entry_rec *e)
{
    if (e->refcount)
        internal_error("deleteing locked cache entry");
    if (connection_uses_entry(e))
        internal_error("deleting loading cache entry");
    cache_clear_entry(e);
    list_remove(&e->link);
    free_text(e->url);
    free_text(e->head);
    free_text(e->redirect);
    free_text(e->cipher_text);
    mem_free(e);
}

void
cache_shrink(bool all)
{
    long limit = memory_cache_size;
    long keep = limit * 9 / 10;
    long n = cache_size;
    if (!all && n <= limit)
        return;

    // What cannot go does not count against the limit.
    long sum = 0;
    for (cache_entry_rec *e : list_range<cache_entry_rec>(&cache_list)) {
        e->gc_mark = 0;
        if (in_use(e))
            n -= e->stored_bytes;
        sum += e->stored_bytes;
    }
    if (sum != cache_size)
        internal_error("cache size badly computed: %ld != %ld", sum,
                       static_cast<long>(cache_size));
    if (!all && n <= limit)
        return;

    // Candidates, least recently used first, until the rest fits.
    list_anchor *a = cache_list.prev;
    for (; a != &cache_list; a = a->prev) {
        if (!all && n <= keep)
            break;
        cache_entry_rec *e = list_entry<cache_entry_rec>(a);
        if (in_use(e))
            continue;
        e->gc_mark = 1;
        n -= e->stored_bytes;
    }
    if (a == &cache_list && n != 0)
        internal_error(
            "cache_size(%ld) is larger than size of all objects(%ld)",
            static_cast<long>(cache_size), static_cast<long>(cache_size) - n);

    // The last candidates taken may have overshot: keep those that still
    // fit, the most recently used first.
    if (!all)
        for (list_anchor *b = a->next; b != &cache_list; b = b->next) {
            cache_entry_rec *e = list_entry<cache_entry_rec>(b);
            if (e->gc_mark && n + e->stored_bytes <= keep) {
                e->gc_mark = 0;
                n += e->stored_bytes;
            }
        }

    // The owner of idle locks gives up those of the entries that go
    // first; it may look entries up, which reorders the list.
    for (bool again = lock_owner != nullptr; again;) {
        again = false;
        for (cache_entry_rec *e : list_range<cache_entry_rec>(&cache_list))
            if (e->gc_mark && e->refcount) {
                lock_owner->release(e);
                if (e->refcount)
                    internal_error("idle lock of cache entry kept");
                again = true;
                break;
            }
    }
    for (a = cache_list.next; a != &cache_list; a = a->next) {
        cache_entry_rec *e = list_entry<cache_entry_rec>(a);
        if (!e->gc_mark)
            continue;
        a = a->prev;
        cache_delete(e);
    }
    mem_trim_after_large_free();
}

std::intptr_t
cache_info(int kind)
{
    long n = 0;
    switch (kind) {
    case INFO_SIZE:
        return cache_size;
    case INFO_COUNT:
    case INFO_IN_USE:
    case INFO_LOADING:
        for (cache_entry_rec *e : list_range<cache_entry_rec>(&cache_list))
            if (kind == INFO_COUNT || (kind == INFO_IN_USE && e->refcount) ||
                (kind == INFO_LOADING && connection_uses_entry(e)))
                n++;
        return n;
    case INFO_LIST:
        return reinterpret_cast<std::intptr_t>(&cache_list);
    default:
        internal_error("cache_info: bad request");
    }
}
