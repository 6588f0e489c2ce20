// net/dns.cpp: the lookup queue, the worker that asks the system resolver,
// and the cache of answers.
#include "net/dns.h"

#include "config/default.h"
#include "core/process.h"
#include "core/select.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

// How long a cached answer is used without asking again.
inline constexpr int DNS_CACHE_TIME = 3600000;
// A worker's answer is written with one write() no larger than PIPE_BUF, so
// the loop never sees half of it; that limits the number of addresses.
inline constexpr int MAX_ADDRESSES = 200;

struct dns_query_rec {
    dns_query_rec *next; // Queued behind this one.
    dns_callback_fn fn;  // Null once the caller has cancelled.
    void *data;
    int pipe; // Read end of the worker's pipe, or -1.
    dns_query_rec **query_slot;
    lookup_address **result_addresses;
    int *result_count;
    // The lookup's own answer until it is handed to the caller.
    lookup_address *answer;
    int answer_count;
    char *name; // NUL-terminated, in the same block after the record.
};

struct dns_cache_entry {
    list_anchor link;
    int time; // get_time_ms when stored.
    lookup_address *addresses;
    int count;
    unsigned char *name;
};

// What the worker writes: the count, then the entries, all at once.
struct worker_answer {
    std::int32_t count;
    lookup_address list[MAX_ADDRESSES];
};
static_assert(offsetof(worker_answer, list) == 4 &&
              sizeof(worker_answer) <= PIPE_BUF);

// The running lookup and the last one queued; both null when none runs.
static dns_query_rec *queue_head;
static dns_query_rec *queue_tail;
static list_anchor dns_cache = {&dns_cache, &dns_cache};
static std::atomic<dns_resolver_fn> resolver_hook;

void
dns_resolver_test_hook(dns_resolver_fn fn)
{
    resolver_hook = fn;
}

// Every address of either family the resolver gives for the name, in its
// order, each once; the number of entries, 0 for none. Runs in either
// thread, so it uses the system allocator only (through getaddrinfo).
static int
system_lookup(const char *name, lookup_address *out, int max)
{
    if (dns_resolver_fn hook = resolver_hook.load())
        return hook(name, out, max);
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // No AI_ADDRCONFIG: it would hide "::1" from a machine whose only IPv6
    // address is the loopback's. An address the machine cannot reach fails
    // its connect at once, and the next one is tried.
    addrinfo *res = nullptr;
    if (!*name || getaddrinfo(name, nullptr, &hints, &res))
        return 0;
    int n = 0;
    for (addrinfo *a = res; a && n < max; a = a->ai_next) {
        lookup_address entry = {};
        if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in sin;
            std::memcpy(&sin, a->ai_addr, sizeof sin);
            entry.family = AF_INET;
            entry.address = sin.sin_addr.s_addr;
        } else if (a->ai_family == AF_INET6 &&
                   a->ai_addrlen >= sizeof(sockaddr_in6)) {
            sockaddr_in6 sin6;
            std::memcpy(&sin6, a->ai_addr, sizeof sin6);
            entry.family = AF_INET6;
            std::memcpy(entry.address6, &sin6.sin6_addr, 16);
        } else {
            continue;
        }
        bool seen = false;
        for (int i = 0; i < n && !seen; i++)
            seen = !std::memcmp(&out[i], &entry, sizeof entry);
        if (!seen)
            out[n++] = entry;
    }
    freeaddrinfo(res);
    return n;
}

// The worker thread's function: the answer goes into the pipe in blocking
// mode; a failed lookup writes nothing (the worker's end byte then reads
// as a short answer).
static void
lookup_worker(void *data, int fd)
{
    worker_answer answer;
    int n = system_lookup(static_cast<const char *>(data), answer.list,
                          MAX_ADDRESSES);
    if (n <= 0)
        return;
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    answer.count = n;
    std::size_t size = offsetof(worker_answer, list) +
                       static_cast<std::size_t>(n) * sizeof(lookup_address);
    const char *p = reinterpret_cast<const char *>(&answer);
    while (size) {
        ssize_t w = write(fd, p, size);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        size -= static_cast<std::size_t>(w);
    }
}

static void lookup_done(dns_query_rec *q, int result);

static void
close_pipe(dns_query_rec *q)
{
    if (q->pipe < 0)
        return;
    set_handlers(q->pipe, nullptr, nullptr, nullptr, nullptr);
    close(q->pipe);
    q->pipe = -1;
}

// A copy of `count` entries with room for one more; null when memory ran
// out.
static lookup_address *
copy_addresses(const lookup_address *list, int count)
{
    auto *copy =
        mem_calloc<lookup_address>(static_cast<std::size_t>(count) + 1);
    if (copy && count)
        std::memcpy(copy, list, static_cast<std::size_t>(count) * sizeof *list);
    return copy;
}

// The lookup in the main thread; completes the query at once.
static void
sync_lookup(dns_query_rec *q)
{
    lookup_address list[MAX_ADDRESSES];
    int n = system_lookup(q->name, list, MAX_ADDRESSES);
    int result = -1;
    if (n > 0) {
        q->answer = copy_addresses(list, n);
        if (q->answer) {
            q->answer_count = n;
            result = 0;
        }
    }
    lookup_done(q, result);
}

// Read handler of the worker's pipe, installed by start_lookup: the worker
// has written its answer (or only its end byte, for a failed lookup).
static void
answer_ready(void *data)
{
    auto *q = static_cast<dns_query_rec *>(data);
    std::int32_t count = 0;
    ssize_t n = read(q->pipe, &count, sizeof count);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    int result = -1;
    if (n == sizeof count && count > 0 && count <= MAX_ADDRESSES) {
        auto *list =
            mem_calloc<lookup_address>(static_cast<std::size_t>(count) + 1);
        if (list) {
            auto want = static_cast<ssize_t>(static_cast<std::size_t>(count) *
                                             sizeof(lookup_address));
            if (read(q->pipe, list, static_cast<std::size_t>(want)) == want) {
                q->answer = list;
                q->answer_count = count;
                result = 0;
            } else {
                mem_free(list);
            }
        }
    }
    close_pipe(q);
    lookup_done(q, result);
}

// Error handler of the worker's pipe.
static void
answer_failed(void *data)
{
    auto *q = static_cast<dns_query_rec *>(data);
    close_pipe(q);
    lookup_done(q, -1);
}

// Starts the lookup at the head of the queue: in the main thread when
// async_dns is off and it is not forced into the background, else in a
// worker. 0 when it has completed already, 1 when it is pending.
static int
start_lookup(dns_query_rec *q, bool forced)
{
    if (!async_dns && !forced) {
        sync_lookup(q);
        return 0;
    }
    int fd = spawn_worker(lookup_worker, q->name,
                          static_cast<int>(std::strlen(q->name)) + 1);
    if (fd < 0) {
        sync_lookup(q);
        return 0;
    }
    q->pipe = fd;
    set_handlers(fd, answer_ready, nullptr, answer_failed, q);
    return 1;
}

static dns_cache_entry *
find_cached(const char *name)
{
    for (dns_cache_entry *e : list_range<dns_cache_entry>(&dns_cache))
        if (!strcasecmp(as_chars(e->name), name))
            return e;
    return nullptr;
}

static void
drop_cached(dns_cache_entry *e)
{
    list_remove(&e->link);
    mem_free(e->addresses);
    mem_free(e->name);
    mem_free(e);
}

static void
free_query(dns_query_rec *q)
{
    if (q->answer)
        mem_free(q->answer);
    mem_free(q);
}

// The end of every lookup, answered or failed: the next queued lookup starts in
// the background, the cache learns the answer (or lends an old one for a
// failure), and the caller, unless it has cancelled, gets the result.
static void
lookup_done(dns_query_rec *q, int result)
{
    if (q->next) {
        queue_head = q->next;
        q->next = nullptr;
        start_lookup(queue_head, true);
    } else {
        queue_head = queue_tail = nullptr;
    }
    if (!q->fn) {
        free_query(q);
        return;
    }
    bool from_cache = false;
    if (dns_cache_entry *e = find_cached(q->name)) {
        if (result < 0) {
            q->answer = copy_addresses(e->addresses, e->count);
            if (q->answer) {
                q->answer_count = e->count;
                result = 0;
                from_cache = true;
            }
        } else {
            drop_cached(e);
        }
    }
    if (result == 0 && !from_cache) {
        auto *e = mem_calloc<dns_cache_entry>();
        if (e) {
            e->addresses = copy_addresses(q->answer, q->answer_count);
            e->name = str_dup(q->name);
        }
        if (e && e->addresses && e->name) {
            e->count = q->answer_count;
            e->time = get_time_ms();
            list_add_first(&dns_cache, &e->link);
        } else if (e) {
            if (e->addresses)
                mem_free(e->addresses);
            if (e->name)
                mem_free(e->name);
            mem_free(e);
        }
    }
    if (q->query_slot)
        *q->query_slot = nullptr;
    if (result == 0) {
        *q->result_addresses = q->answer;
        *q->result_count = q->answer_count;
        q->answer = nullptr;
    }
    dns_callback_fn fn = q->fn;
    void *data = q->data;
    free_query(q);
    fn(data, result);
}

int
dns_resolve_fresh(const unsigned char *name, lookup_address **addresses,
                  int *count, dns_query_rec **slot, dns_callback_fn fn,
                  void *data)
{
    std::size_t len = std::strlen(as_chars(name));
    auto *q = static_cast<dns_query_rec *>(
        mem_alloc(sizeof(dns_query_rec) + len + 1));
    if (!q) {
        fn(data, -1);
        return 0;
    }
    *q = {};
    q->fn = fn;
    q->data = data;
    q->pipe = -1;
    q->query_slot = slot;
    q->result_addresses = addresses;
    q->result_count = count;
    q->name = reinterpret_cast<char *>(q + 1);
    std::memcpy(q->name, name, len + 1);
    if (slot)
        *slot = q;
    if (!queue_tail) {
        queue_head = queue_tail = q;
        return start_lookup(q, false);
    }
    if (queue_tail->next)
        internal_error("DNS queue corrupted");
    queue_tail->next = q;
    queue_tail = q;
    return 1;
}

int
dns_resolve(const unsigned char *name, lookup_address **addresses, int *count,
            dns_query_rec **slot, dns_callback_fn fn, void *data)
{
    if (slot)
        *slot = nullptr;
    dns_cache_entry *e = find_cached(as_chars(name));
    if (e && ms_between(get_time_ms(), e->time) < DNS_CACHE_TIME) {
        list_remove(&e->link);
        list_add_first(&dns_cache, &e->link);
        lookup_address *copy = copy_addresses(e->addresses, e->count);
        if (!copy) {
            fn(data, -1);
            return 0;
        }
        *addresses = copy;
        *count = e->count;
        fn(data, 0);
        return 0;
    }
    return dns_resolve_fresh(name, addresses, count, slot, fn, data);
}

void
dns_cancel(dns_query_rec **slot)
{
    dns_query_rec *q = *slot;
    if (!q)
        return;
    q->fn = nullptr;
    q->data = nullptr;
    q->query_slot = nullptr;
    q->result_addresses = nullptr;
    q->result_count = nullptr;
    *slot = nullptr;
}

void
dns_cache_shrink(bool all)
{
    int now = get_time_ms();
    for (list_anchor *a = dns_cache.next; a != &dns_cache; a = a->next) {
        auto *e = list_entry<dns_cache_entry>(a);
        if (all || ms_between(now, e->time) >= DNS_CACHE_TIME) {
            a = a->prev;
            drop_cached(e);
        }
    }
}

void
dns_release()
{
    while (queue_head) {
        dns_query_rec *q = queue_head;
        queue_head = q->next;
        if (q->query_slot)
            *q->query_slot = nullptr;
        close_pipe(q);
        free_query(q);
    }
    queue_tail = nullptr;
}

int
dns_info(int kind)
{
    int n = 0;
    if (kind == INFO_COUNT)
        for ([[maybe_unused]] dns_cache_entry *e :
             list_range<dns_cache_entry>(&dns_cache))
            n++;
    else if (kind == INFO_LOADING)
        for (dns_query_rec *q = queue_head; q; q = q->next)
            n++;
    return n;
}

void
dns_cache_age_test_hook(int ms)
{
    for (dns_cache_entry *e : list_range<dns_cache_entry>(&dns_cache))
        e->time = static_cast<int>(static_cast<std::uint32_t>(e->time) -
                                   static_cast<std::uint32_t>(ms));
}
