// net/sched.cpp: the queue of connections, the per-host counts, the idle
// keep-alive sockets, progress, the receive time-out and the status texts.
#include "net/sched.h"

#include "config/default.h"
#include "core/select.h"
#include "core/ui_text.h"
#include "net/cache.h"
#include "net/connect.h"
#include "net/decode.h"
#include "net/dns.h"
#include "net/tls_lib.h"
#include "net/url.h"

#include <cstring>
#include <iterator>
#include <poll.h>

struct status_desc {
    int code = 0;
    int text = 0;
};

constexpr status_desc status_table[] = {
#define ZEMTA_STATUS_ROW(name, code, text) {code, text},
    ZEMTA_STATUS_CODES(ZEMTA_STATUS_ROW)
#undef ZEMTA_STATUS_ROW
};

consteval bool
status_codes_are_unique_and_outside_errno()
{
    for (std::size_t i = 0; i < std::size(status_table); i++) {
        int code = status_table[i].code;
        if (code < 0 && code >= -998)
            return false;
        for (std::size_t j = i + 1; j < std::size(status_table); j++)
            if (status_table[j].code == code)
                return false;
    }
    return true;
}
static_assert(std::size(status_table) == 35 &&
              status_codes_are_unique_and_outside_errno());

int
status_text(int state)
{
    for (const status_desc &row : status_table)
        if (row.code == state)
            return row.text;
    if (state <= -1 && state >= -998)
        return 0;
    return T_UNKNOWN_ERROR;
}

// Running connections to one host; removed when the count drops to 0.
struct host_conn {
    list_anchor link;
    unsigned char *host;
    int count;
};

// An idle socket left open by a finished transfer, newest first.
struct keepalive_entry {
    list_anchor link;
    conn_handler_fn conn_handler;
    unsigned char *host_key;
    int port;
    int socket;
    int timeout; // Milliseconds from `added`.
    int added;
};

static_assert(std::is_trivially_copyable_v<connection> &&
              std::is_trivially_copyable_v<load_status>);

inline constexpr int KEEPALIVE_CHECK_MS = 20000;
inline constexpr int MAX_KEEPALIVE = 30;
inline constexpr int PROGRESS_STEP_MS = 100;
inline constexpr int PROGRESS_WINDOW_MS = PROGRESS_SLOTS * PROGRESS_STEP_MS;

static list_anchor queue = {&queue, &queue};
static list_anchor host_list = {&host_list, &host_list};
static list_anchor keepalive_list = {&keepalive_list, &keepalive_list};
static int keepalive_timer = -1;
static int active_connections;
static int connection_counter;

static void queue_run(void *);
static void conn_start(connection *c);

static connection *
conn_of(list_anchor *a)
{
    return list_entry<connection>(a);
}

// The smallest class with a waiting request.
static int
conn_priority(const connection *c)
{
    for (int i = 0; i < PRIORITY_COUNT; i++)
        if (c->pri_count[i])
            return i;
    internal_error("connection has no owner");
}

void
schedule_queue_run()
{
    // Out of memory here leaves the queue to the next event that runs it.
    (void)defer_call(queue_run, nullptr);
}

// After every connection of the same or a more important class.
static void
insert_sorted(connection *c)
{
    int pri = conn_priority(c);
    list_anchor *a = queue.next;
    while (a != &queue && conn_priority(conn_of(a)) <= pri)
        a = a->next;
    list_add_after(a->prev, &c->link);
}

// Stable: connections of one class keep their order.
static void
sort_queue()
{
    bool swapped = true;
    while (swapped) {
        swapped = false;
        for (list_anchor *a = queue.next; a != &queue && a->next != &queue;
             a = a->next) {
            list_anchor *b = a->next;
            if (conn_priority(conn_of(a)) <= conn_priority(conn_of(b)))
                continue;
            list_remove(a);
            list_add_after(b, a);
            a = b;
            swapped = true;
        }
    }
}

static void
check_queue()
{
    for (int round = 0;; round++) {
        int previous = 0;
        int running = 0;
        bool sorted = true;
        for (connection *c : list_range<connection>(&queue)) {
            int pri = conn_priority(c);
            if (pri < previous)
                sorted = false;
            previous = pri;
            if (c->state < 0)
                internal_error("interrupted connection on queue (conn %s, "
                               "state %d)",
                               as_chars(c->url), c->state);
            running += c->running;
        }
        if (running != active_connections)
            internal_error("bad number of active connections (counted %d, "
                           "stored %d)",
                           running, active_connections);
        if (sorted)
            return;
        if (round)
            internal_error("queue is not sorted even after sort_queue!");
        debug_message("queue is not sorted");
        sort_queue();
    }
}

bool
connection_alive(const connection *c, int id)
{
    for (connection *d : list_range<connection>(&queue))
        if (d == c && d->id == id)
            return true;
    return false;
}

bool
connection_uses_entry(const cache_entry_rec *e)
{
    for (connection *c : list_range<connection>(&queue))
        if (c->cache == e)
            return true;
    return false;
}

// The host part of the URL (empty for URLs without one); false when the
// URL does not split.
static bool
host_span(const unsigned char *url, const unsigned char **host, int *len)
{
    if (url_split(url, nullptr, nullptr, nullptr, nullptr, nullptr, host, len))
        return false;
    if (!*host)
        *host = as_bytes("");
    return true;
}

static host_conn *
find_host(const unsigned char *host, int len)
{
    for (host_conn *h : list_range<host_conn>(&host_list))
        if (std::strlen(as_chars(h->host)) == static_cast<std::size_t>(len) &&
            !std::memcmp(h->host, host, static_cast<std::size_t>(len)))
            return h;
    return nullptr;
}

static host_conn *
host_of(const connection *c)
{
    const unsigned char *host;
    int len;
    return host_span(c->url, &host, &len) ? find_host(host, len) : nullptr;
}

static bool
same_host(const connection *a, const unsigned char *host, int len)
{
    const unsigned char *h;
    int l;
    return host_span(a->url, &h, &l) && l == len &&
           !std::memcmp(h, host, static_cast<std::size_t>(len));
}

// Announcing: every record learns the connection's state and entry. A
// record may unlink itself from its end_fn; the walk stops when the
// connection itself goes, or when the record after the current one was
// taken off the list by the call.
static void
announce(connection *c)
{
    int id = c->id;
    list_anchor *a = c->watchers.next;
    while (a != &c->watchers) {
        list_anchor *next = a->next;
        auto *stat = list_entry<load_status>(a);
        stat->cache_entry = c->cache;
        if (stat->end_fn)
            stat->end_fn(stat, stat->end_data);
        if (!connection_alive(c, id))
            return;
        bool linked = next == &c->watchers;
        for (list_anchor *b = c->watchers.next; !linked && b != &c->watchers;
             b = b->next)
            linked = b == next;
        if (!linked)
            return;
        a = next;
    }
}

static void
stop_progress_timer(connection *c)
{
    if (c->progress.timer >= 0) {
        timer_kill(c->progress.timer);
        c->progress.timer = -1;
    }
}

static void progress_timer_fired(void *data);

// Brings the progress record up to date and re-arms its timer; the
// 50-slot window gives the rate of the last five seconds.
static void
update_progress(connection *c, bool notify)
{
    struct progress *p = &c->progress;
    p->loaded = c->received;
    p->size = c->expected_length;
    if (p->size >= 0 && p->size < c->pos)
        p->size = c->pos;
    p->pos = c->pos;

    int now = get_time_ms();
    int dt = ms_between(now, p->last_time);
    if (dt < 0)
        dt = 0;
    // A long pause empties the window; shifting slot by slot through it
    // would give the same result.
    if (dt >= 2 * PROGRESS_WINDOW_MS) {
        std::memset(p->window_slots, 0, sizeof p->window_slots);
        p->recent_bytes = 0;
        p->window_ms = PROGRESS_WINDOW_MS - PROGRESS_STEP_MS;
    } else {
        p->window_ms += dt;
    }
    while (p->window_ms >= PROGRESS_WINDOW_MS) {
        p->recent_bytes -= p->window_slots[0];
        std::memmove(p->window_slots, p->window_slots + 1,
                     sizeof p->window_slots - sizeof p->window_slots[0]);
        p->window_slots[PROGRESS_SLOTS - 1] = 0;
        p->window_ms -= PROGRESS_STEP_MS;
    }
    std::int64_t bytes = p->loaded - p->last_loaded;
    p->window_slots[PROGRESS_SLOTS - 1] += bytes;
    p->recent_bytes += bytes;
    p->last_loaded = p->loaded;
    p->last_time = now;
    p->elapsed += dt;

    p->timer = timer_add(PROGRESS_STEP_MS, progress_timer_fired, c);
    if (notify)
        announce(c);
}

// Timer installed by update_progress; runs every 100 ms while the
// connection is transferring.
static void
progress_timer_fired(void *data)
{
    auto *c = static_cast<connection *>(data);
    c->progress.timer = -1;
    // A transfer nobody waits for any more runs on, so that its page is in
    // the cache when asked for again. One that already holds more than the
    // whole memory cache could never be kept there: it is stopped, or a
    // page that never ends would take memory for as long as the program
    // runs.
    if (conn_priority(c) == PRIORITY_CANCEL && c->pos > memory_cache_size) {
        set_connection_state(c, ST_INTERRUPTED);
        conn_abort(c);
        return;
    }
    update_progress(c, true);
}

void
set_connection_state(connection *c, int state)
{
    if (c->state < 0 && state >= 0)
        c->last_error = c->state;
    c->state = state;
    // A reason belongs to the state it is given with, after this call.
    c->error_detail = nullptr;
    if (state == ST_TRANSFERRING) {
        struct progress *p = &c->progress;
        if (p->timer < 0) {
            if (!p->valid) {
                *p = {};
                p->valid = 1;
                p->timer = -1;
            }
            p->last_time = get_time_ms();
            p->last_loaded = p->loaded;
            int id = c->id;
            update_progress(c, false);
            if (!connection_alive(c, id))
                return;
        }
    } else {
        stop_progress_timer(c);
    }
    for (load_status *stat : list_range<load_status>(&c->watchers)) {
        stat->state = c->state;
        stat->last_error = c->last_error;
        stat->error_detail = c->error_detail;
    }
    if (state >= 0)
        announce(c);
}

// Unlinks the connection and tells every record its final state; the
// records are taken off one by one before their end_fn runs, so an end_fn
// may start a new request with the same record.
static void
delete_connection(connection *c)
{
    list_remove(&c->link);
    stop_progress_timer(c);
    clear_receive_timeout(c);
    // A protocol that ends without saying how leaves no request in
    // progress forever.
    if (c->state >= 0)
        c->state = ST_INTERNAL;
    for (load_status *stat : list_range<load_status>(&c->watchers)) {
        stat->state = c->state;
        stat->last_error = c->last_error;
        stat->error_detail = c->error_detail;
    }
    while (!list_is_empty(&c->watchers)) {
        auto *stat = list_entry<load_status>(c->watchers.next);
        list_remove(&stat->link);
        stat->conn = nullptr;
        stat->progress = nullptr;
        stat->cache_entry = c->cache;
        if (stat->end_fn)
            stat->end_fn(stat, stat->end_data);
    }
    mem_free(c->url);
    mem_free(c);
    schedule_queue_run();
}

// The transport's share of closing a connection: the TLS session, the
// sockets (ctrl_sock stays open, out of the loop, when it goes to the idle
// list), a pending lookup, which runs on without an owner, and the connect
// record with its addresses.
static void
release_transport(connection *c, bool keep_ctrl)
{
    if (has_tls_session(c))
        tls_lib.SSL_free(c->ssl);
    c->ssl = nullptr;
    if (!keep_ctrl)
        socket_close(&c->ctrl_sock);
    else if (c->ctrl_sock >= 0)
        set_handlers(c->ctrl_sock, nullptr, nullptr, nullptr, nullptr);
    socket_close(&c->data_sock);
}

static void
release_lookup(connection *c)
{
    dns_cancel(&c->dns_query);
    connect_record_free(c);
}

// Frees what a running connection holds and takes it off the counts.
static void
close_resources(connection *c, bool keep_ctrl)
{
    release_transport(c, keep_ctrl);
    if (!c->running)
        internal_error("connection already suspended");
    c->running = 0;
    release_lookup(c);
    if (c->buffer) {
        mem_free(c->buffer);
        c->buffer = nullptr;
    }
    if (c->info) {
        mem_free(c->info);
        c->info = nullptr;
    }
    decoder_free(c->decoder);
    c->decoder = nullptr;
    clear_receive_timeout(c);
    clear_protocol_timer(c);
    if (--active_connections < 0)
        internal_error("active connections underflow");
    host_conn *h = host_of(c);
    if (!h)
        internal_error("suspending connection that is not on the list "
                       "(state %d)",
                       c->state);
    if (--h->count == 0) {
        list_remove(&h->link);
        mem_free(h->host);
        mem_free(h);
    }
}

// Back to the queue, to be restarted from the beginning later.
static void
conn_suspend(connection *c)
{
    close_resources(c, false);
    set_connection_state(c, ST_QUEUED);
}

// Suspends the least important running connection that is less important
// than `c` (to the same host when `host` is given); whether one was.
static bool
suspend_for_room(const connection *c, const unsigned char *host, int len)
{
    int pri = conn_priority(c);
    for (list_anchor *a = queue.prev; a != &queue; a = a->prev) {
        connection *d = conn_of(a);
        int d_pri = conn_priority(d);
        if (d_pri <= pri)
            return false;
        if (!d->running)
            continue;
        if (d->unrestartable >= 2 && d_pri != PRIORITY_CANCEL)
            continue;
        if (host && !same_host(d, host, len))
            continue;
        conn_suspend(d);
        return true;
    }
    return false;
}

// 1 started, -1 another connection was suspended to make room, 0 not now.
static int
conn_try_start(connection *c)
{
    const unsigned char *host;
    int len;
    if (host_span(c->url, &host, &len)) {
        host_conn *h = find_host(host, len);
        if (h && h->count >= max_connections_to_host)
            return suspend_for_room(c, host, len) ? -1 : 0;
    }
    if (active_connections >= max_connections)
        return suspend_for_room(c, nullptr, 0) ? -1 : 0;
    conn_start(c);
    return 1;
}

static void
conn_start(connection *c)
{
    if (c->running)
        internal_error("connection already running");
    conn_handler_fn handler = url_conn_handler(c->url);
    const unsigned char *host;
    int len;
    // A port past 65535 is as wrong as letters in its place.
    if (!handler || !host_span(c->url, &host, &len) || url_port(c->url) < 0) {
        set_connection_state(c, ST_BAD_URL);
        delete_connection(c);
        return;
    }
    host_conn *h = find_host(host, len);
    if (!h) {
        h = mem_calloc<host_conn>();
        if (h)
            h->host = mem_dup(host, len);
        if (!h || !h->host) {
            if (h)
                mem_free(h);
            set_connection_state(c, ST_OUT_OF_MEMORY);
            delete_connection(c);
            return;
        }
        list_add_first(&host_list, &h->link);
    }
    h->count++;
    active_connections++;
    c->running = 1;
    handler(c);
}

void
conn_retry(connection *c)
{
    close_resources(c, false);
    if (c->unrestartable >= 2 || ++c->tries >= retries) {
        delete_connection(c);
        return;
    }
    // The error is remembered; until the protocol reports its first step
    // the connection counts as queued, not as ended.
    c->last_error = c->state;
    c->state = ST_QUEUED;
    stop_progress_timer(c);
    conn_start(c);
}

void
conn_abort(connection *c)
{
    if (c->running)
        close_resources(c, false);
    delete_connection(c);
}

static void
free_keepalive(keepalive_entry *k)
{
    list_remove(&k->link);
    socket_close(&k->socket);
    mem_free(k->host_key);
    mem_free(k);
}

// An idle socket to the server of c's URL, or null.
static keepalive_entry *
find_keepalive(const connection *c)
{
    unsigned char *key = url_host_key(c->url);
    if (!key)
        return nullptr;
    int port = url_port(c->url);
    conn_handler_fn handler = url_conn_handler(c->url);
    keepalive_entry *found = nullptr;
    for (keepalive_entry *k : list_range<keepalive_entry>(&keepalive_list))
        if (k->port == port && k->conn_handler == handler &&
            !std::strcmp(as_chars(k->host_key), as_chars(key))) {
            found = k;
            break;
        }
    mem_free(key);
    return found;
}

static void keepalive_check_fired(void *);

// Closes idle sockets the server has closed or sent something on, those
// past their time-out, and the oldest beyond 30.
static void
check_keepalive()
{
    int now = get_time_ms();
    int count = 0;
    for (list_anchor *a = keepalive_list.next; a != &keepalive_list;
         a = a->next) {
        auto *k = list_entry<keepalive_entry>(a);
        pollfd p = {.fd = k->socket, .events = POLLIN, .revents = 0};
        if (poll(&p, 1, 0) != 0 || ms_between(now, k->added) > k->timeout) {
            a = a->prev;
            free_keepalive(k);
            continue;
        }
        count++;
    }
    for (; count > MAX_KEEPALIVE; count--) {
        if (list_is_empty(&keepalive_list))
            internal_error("keepalive list empty");
        free_keepalive(list_entry<keepalive_entry>(keepalive_list.prev));
    }
    if (keepalive_timer >= 0) {
        timer_kill(keepalive_timer);
        keepalive_timer = -1;
    }
    if (!list_is_empty(&keepalive_list))
        keepalive_timer =
            timer_add(KEEPALIVE_CHECK_MS, keepalive_check_fired, nullptr);
}

// Timer installed by check_keepalive while idle sockets exist.
static void
keepalive_check_fired(void *)
{
    keepalive_timer = -1;
    check_keepalive();
}

void
keepalive_put(connection *c, int timeout_ms)
{
    close_resources(c, true);
    if (c->ctrl_sock < 0)
        internal_error("keepalive connection not connected");
    auto *k = mem_calloc<keepalive_entry>();
    unsigned char *key = url_host_key(c->url);
    if (!k || !key) {
        if (k)
            mem_free(k);
        if (key)
            mem_free(key);
        socket_close(&c->ctrl_sock);
        delete_connection(c);
        return;
    }
    k->conn_handler = url_conn_handler(c->url);
    k->host_key = key;
    k->port = url_port(c->url);
    k->socket = c->ctrl_sock;
    k->timeout = timeout_ms;
    k->added = get_time_ms();
    c->ctrl_sock = -1;
    list_add_first(&keepalive_list, &k->link);
    delete_connection(c);
    check_queue();
    schedule_queue_run();
}

int
keepalive_take(connection *c)
{
    keepalive_entry *k = find_keepalive(c);
    if (!k)
        return -1;
    c->ctrl_sock = k->socket;
    k->socket = -1;
    free_keepalive(k);
    return 0;
}

static int
receive_timeout_half_ms(const connection *c)
{
    int seconds =
        c->unrestartable ? unrestartable_receive_timeout : receive_timeout;
    return seconds * 500;
}

// Timer installed by timeout_first_half: nothing arrived for the whole
// time-out.
static void
timeout_second_half(void *data)
{
    auto *c = static_cast<connection *>(data);
    c->timeout_timer = -1;
    set_connection_state(c, ST_RECEIVE_TIMEOUT);
    if (c->dns_query) {
        conn_abort(c);
        return;
    }
    if (c->connect_rec) {
        connect_next_address(c);
        return;
    }
    conn_retry(c);
}

// Timer installed by set_receive_timeout, half the time-out after the last
// arrival.
static void
timeout_first_half(void *data)
{
    auto *c = static_cast<connection *>(data);
    c->timeout_timer =
        timer_add(receive_timeout_half_ms(c), timeout_second_half, c);
}

void
set_receive_timeout(connection *c)
{
    clear_receive_timeout(c);
    c->timeout_timer =
        timer_add(receive_timeout_half_ms(c), timeout_first_half, c);
}

void
clear_receive_timeout(connection *c)
{
    if (c->timeout_timer >= 0) {
        timer_kill(c->timeout_timer);
        c->timeout_timer = -1;
    }
}

// Timer installed by set_protocol_timer.
static void
protocol_timer_fired(void *data)
{
    auto *c = static_cast<connection *>(data);
    c->protocol_timer = -1;
    c->protocol_timer_fn(c);
}

void
set_protocol_timer(connection *c, int ms, void (*fn)(connection *c))
{
    clear_protocol_timer(c);
    c->protocol_timer_fn = fn;
    c->protocol_timer = timer_add(ms, protocol_timer_fired, c);
}

void
clear_protocol_timer(connection *c)
{
    if (c->protocol_timer >= 0) {
        timer_kill(c->protocol_timer);
        c->protocol_timer = -1;
    }
}

// The deferred call that starts what can start, class by class, and
// interrupts queued connections nobody waits for.
static void
queue_run(void *)
{
    check_queue();
    check_keepalive();
again:
    for (list_anchor *group = queue.next; group != &queue;) {
        int pri = conn_priority(conn_of(group));
        list_anchor *end = group;
        while (end != &queue && conn_priority(conn_of(end)) == pri)
            end = end->next;
        // Connections with an idle socket waiting go first.
        for (int pass = 0; pass < 2; pass++)
            for (list_anchor *a = group; a != end; a = a->next) {
                connection *c = conn_of(a);
                if (c->state != ST_QUEUED || c->running)
                    continue;
                if (pass == 0 && !find_keepalive(c))
                    continue;
                if (conn_try_start(c))
                    goto again;
            }
        group = end;
    }
cancelled:
    for (list_anchor *a = queue.prev; a != &queue; a = a->prev) {
        connection *c = conn_of(a);
        if (conn_priority(c) != PRIORITY_CANCEL)
            break;
        if (c->state == ST_QUEUED && !c->running) {
            set_connection_state(c, ST_INTERRUPTED);
            delete_connection(c);
            goto cancelled;
        }
    }
    check_queue();
}

static void
check_priority(int priority)
{
    if (priority < 0 || priority >= PRIORITY_COUNT)
        internal_error("bad priority %d", priority);
}

static void
link_status(connection *c, load_status *stat)
{
    list_add_first(&c->watchers, &stat->link);
    stat->conn = c;
    stat->progress = &c->progress;
    stat->cache_entry = c->cache;
}

int
fetch_url(const unsigned char *url, const unsigned char *referrer,
          load_status *stat, int priority, int cache_mode)
{
    check_priority(priority);
    if (stat) {
        stat->conn = nullptr;
        stat->cache_entry = nullptr;
        stat->priority = priority;
        for (connection *c : list_range<connection>(&queue))
            for (load_status *s : list_range<load_status>(&c->watchers))
                if (s == stat)
                    internal_error("status already assigned to '%s'",
                                   as_chars(c->url));
        stat->state = ST_OUT_OF_MEMORY;
        stat->last_error = 0;
        stat->error_detail = nullptr;
    }
    auto tell = [stat] {
        if (stat && stat->end_fn)
            stat->end_fn(stat, stat->end_data);
    };

    cache_entry_rec *e = nullptr;
    if (cache_mode <= 1 && !cache_lookup(url, &e) && !e->incomplete) {
        if (stat) {
            stat->cache_entry = e;
            stat->state = ST_OK;
        }
        tell();
        return 0;
    }
    unsigned char *u = proxy_url(url);
    if (!u) {
        tell();
        return -1;
    }

    for (connection *c : list_range<connection>(&queue)) {
        if (c->detached || std::strcmp(as_chars(c->url), as_chars(u)))
            continue;
        mem_free(u);
        if (priority < conn_priority(c)) {
            list_remove(&c->link);
            c->pri_count[priority]++;
            insert_sorted(c);
            schedule_queue_run();
        } else {
            c->pri_count[priority]++;
        }
        if (stat)
            link_status(c, stat);
        set_connection_state(c, c->state);
        return 0;
    }

    auto *c = mem_calloc<connection>();
    if (!c) {
        tell();
        mem_free(u);
        return -1;
    }
    c->id = connection_counter++;
    c->url = u;
    c->referrer = referrer;
    // An incomplete entry is resumed where its first fragment ends.
    if (e && e->incomplete && cache_mode <= 1 &&
        !list_is_empty(&e->fragments)) {
        fragment *f = list_entry<fragment>(e->fragments.next);
        if (f->offset == 0)
            c->pos = f->length;
    }
    c->pri_count[priority] = 1;
    c->cache_mode = cache_mode;
    c->ctrl_sock = -1;
    c->data_sock = -1;
    c->expected_length = -1;
    c->progress.size = -1;
    c->progress.timer = -1;
    c->timeout_timer = -1;
    c->protocol_timer = -1;
    list_init(&c->watchers);
    if (stat)
        link_status(c, stat);
    insert_sorted(c);
    set_connection_state(c, ST_QUEUED);
    schedule_queue_run();
    return 0;
}

void
change_connection(load_status *old_stat, load_status *new_stat, int priority)
{
    if (!old_stat)
        internal_error("change_connection: oldstat == NULL");
    check_priority(priority);
    if (old_stat->state < 0) {
        if (new_stat) {
            new_stat->cache_entry = old_stat->cache_entry;
            new_stat->state = old_stat->state;
            new_stat->last_error = old_stat->last_error;
            new_stat->error_detail = old_stat->error_detail;
            if (new_stat->end_fn)
                new_stat->end_fn(new_stat, new_stat->end_data);
        }
        return;
    }
    connection *c = old_stat->conn;
    if (!c)
        internal_error("change_connection: status has no connection");
    if (--c->pri_count[old_stat->priority] < 0)
        internal_error("priority counter underflow");
    c->pri_count[priority]++;
    list_remove(&old_stat->link);
    old_stat->conn = nullptr;
    old_stat->progress = nullptr;
    old_stat->state = ST_INTERRUPTED;
    if (new_stat) {
        link_status(c, new_stat);
        new_stat->state = c->state;
        new_stat->last_error = c->last_error;
        new_stat->error_detail = c->error_detail;
        new_stat->priority = priority;
    } else if (c->detached) {
        set_connection_state(c, ST_INTERRUPTED);
        conn_abort(c);
    }
    sort_queue();
    check_queue();
    schedule_queue_run();
}

void
detach_request(load_status *stat, std::int64_t position)
{
    if (stat->state < 0)
        return;
    connection *c = stat->conn;
    if (!c)
        internal_error("detach_request: status has no connection");
    if (!c->detached) {
        if (!c->cache)
            return;
        std::int64_t size =
            c->expected_length >= 0 ? c->expected_length : c->pos;
        if (size < memory_cache_size / 4)
            return;
        int waiting = 0;
        for (int i = 0; i < PRIORITY_CANCEL; i++)
            waiting += c->pri_count[i];
        if (!waiting)
            internal_error("detaching free connection");
        // The formatted documents of the entry are dropped here too once
        // the formatted-document cache is part of the program.
        if (waiting > 1 || c->cache->refcount)
            return;
        c->cache->url[0] = 0;
        c->detached = 1;
    }
    if (c->cache)
        cache_drop_before(c->cache, position);
}

void
conn_abort_all()
{
    while (!list_is_empty(&queue)) {
        connection *c = conn_of(queue.next);
        set_connection_state(c, ST_INTERRUPTED);
        conn_abort(c);
    }
    while (!list_is_empty(&keepalive_list))
        free_keepalive(list_entry<keepalive_entry>(keepalive_list.next));
    if (keepalive_timer >= 0) {
        timer_kill(keepalive_timer);
        keepalive_timer = -1;
    }
}

void
conn_abort_background()
{
again:
    for (connection *c : list_range<connection>(&queue))
        if (conn_priority(c) == PRIORITY_CANCEL) {
            set_connection_state(c, ST_INTERRUPTED);
            conn_abort(c);
            goto again;
        }
}

std::intptr_t
scheduler_info(int kind)
{
    long n = 0;
    switch (kind) {
    case INFO_COUNT:
    case INFO_TRANSFERRING:
    case INFO_CONNECTING:
        for (connection *c : list_range<connection>(&queue))
            if (kind == INFO_COUNT ||
                (kind == INFO_TRANSFERRING && c->state == ST_TRANSFERRING) ||
                (kind == INFO_CONNECTING && c->state >= ST_LOOKUP &&
                 c->state < ST_TRANSFERRING))
                n++;
        return n;
    case INFO_IDLE_SOCKETS:
        for ([[maybe_unused]] keepalive_entry *k :
             list_range<keepalive_entry>(&keepalive_list))
            n++;
        return n;
    case INFO_LIST:
        return reinterpret_cast<std::intptr_t>(&queue);
    default:
        internal_error("scheduler_info: bad request");
    }
}
