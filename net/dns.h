// net/dns.h: host-name lookup with its queue, worker thread and cache.
//
// A lookup gives the addresses of both families in the order the system's
// resolver sorts them (IPv6 first where the host has it and the system's
// address order says so); a connect tries them in that order.
//
// Lookups run one at a time in the order they were asked for. The first of
// a run may be done in the main thread (when async_dns is off); every one
// that had to wait runs in a worker thread, which gets its own copy of the
// name, asks the system resolver and writes its answer into a pipe that the
// event loop reads. The answer then goes into the cache (most recently used
// first, names compared ignoring case), and a failed lookup for a name the
// cache knows gives the cached addresses instead, however old they are.
//
// The caller passes the address of its pending-query field. While the
// lookup runs the field holds the query; it is cleared before the callback
// is called. The caller that goes away first calls dns_cancel with that
// field: the lookup runs to its end, its answer is dropped and the cache is
// left as it was. The address block handed to the callback belongs to the
// caller (mem_free).
//
// Main thread only, except the worker, which touches no program data and
// no allocator of the program.
#pragma once

#include "core/zemta.h"

#include <cstdint>
#include <type_traits>

// One address as a lookup hands it over; the same 20 bytes travel through
// the worker's pipe.
struct lookup_address {
    std::uint16_t family; // AF_INET or AF_INET6.
    std::uint16_t reserved;
    union {
        std::uint32_t address;      // AF_INET, network byte order.
        unsigned char address6[16]; // AF_INET6, network byte order.
    };
};
static_assert(sizeof(lookup_address) == 20 &&
              std::is_trivially_copyable_v<lookup_address>);

struct dns_query_rec;

// result: 0 success (the address block and count are filled), -1 failure.
using dns_callback_fn = void (*)(void *data, int result);

// Answers from the cache when it holds the name for less than an hour,
// else as dns_resolve_fresh. 0 when the callback has already been called,
// non-zero when the lookup is pending (*slot then holds it).
[[nodiscard]] int dns_resolve(const unsigned char *name,
                              lookup_address **addresses, int *count,
                              dns_query_rec **slot, dns_callback_fn fn,
                              void *data);
// Always asks the resolver (a reload).
[[nodiscard]] int dns_resolve_fresh(const unsigned char *name,
                                    lookup_address **addresses, int *count,
                                    dns_query_rec **slot, dns_callback_fn fn,
                                    void *data);

// The owner of *slot goes away: its lookup is no longer answered.
void dns_cancel(dns_query_rec **slot);

// Drops every cached name (all) or those older than an hour.
void dns_cache_shrink(bool all);

// At shutdown, after every connection has ended: forgets the lookups that
// are still running (their callers have all cancelled) and closes their
// pipes; a worker still running finds its pipe closed and ends.
void dns_release();

// Number of cached names (INFO_COUNT) or queued lookups (INFO_LOADING).
int dns_info(int kind);

// Test hook: answers lookups instead of the system resolver, in whichever
// thread the lookup runs; it may fill at most `max` entries and returns
// their number, 0 for "no such host". Null restores the system resolver.
using dns_resolver_fn = int (*)(const char *name, lookup_address *out, int max);
void dns_resolver_test_hook(dns_resolver_fn fn);
// Test hook: makes every cached name `ms` milliseconds older.
void dns_cache_age_test_hook(int ms);
