// net/sched.h: the connection scheduler and the status codes.
//
// Every fetch goes through fetch_url. A request is answered from the
// memory cache when it may be, joins a connection that already fetches
// the same URL, or gets a new connection in the queue. queue_run, always a
// deferred call, starts queued connections by priority within two limits
// (max_connections in all, max_connections_to_host per host), preferring
// connections for which an idle keep-alive socket is waiting, and suspends
// a less important running connection to make room for a more important
// one.
//
// The requester owns its load_status record; the scheduler only links it
// to a connection and calls its end_fn whenever the state changes or data
// arrives. After the call with a final (negative) state the scheduler does
// not touch the record again. A protocol handler owns its connection from
// the moment the protocol table's handler is called until it calls
// conn_retry, conn_abort or keepalive_put, or sets a final state and one
// of those: after any of them the connection may be gone, so touch nothing.
// Code that calls out and goes on checks connection_alive.
//
// end_fn functions and handlers may call fetch_url, change_connection and
// conn_abort re-entrantly. Main thread only.
#pragma once

#include "core/zemta.h"

#include <cstdint>

struct cache_entry_rec;
struct connect_record;
struct dns_query_rec;
struct ssl_st;

// The status codes with the numbers of their UI texts. 0 and above: the
// request is in progress; negative: it has ended. -1 to -998 are negated
// system error numbers (shown with the system's text) and are not listed.
#define ZEMTA_STATUS_CODES(X)                                                  \
    X(ST_QUEUED, 0, T_WAITING_IN_QUEUE)                                        \
    X(ST_LOOKUP, 1, T_LOOKING_UP_HOST)                                         \
    X(ST_CONNECTING, 2, T_MAKING_CONNECTION)                                   \
    X(ST_SSL_NEGOTIATION, 3, T_SSL_NEGOTIATION)                                \
    X(ST_REQUEST_SENT, 4, T_REQUEST_SENT)                                      \
    X(ST_GETTING_HEADERS, 5, T_GETTING_HEADERS)                                \
    X(ST_PROCESSING, 6, T_SERVER_IS_PROCESSING_REQUEST)                        \
    X(ST_TRANSFERRING, 7, T_TRANSFERRING_128)                                  \
    X(ST_WAIT_REDIRECT, -999, T_WAITING_FOR_REDIRECT_CONFIRMATION)             \
    X(ST_OK, -1000, T_OK)                                                      \
    X(ST_INTERRUPTED, -1001, T_INTERRUPTED)                                    \
    X(ST_SOCKET_EXCEPTION, -1002, T_SOCKET_EXCEPTION)                          \
    X(ST_INTERNAL, -1003, T_INTERNAL_ERROR)                                    \
    X(ST_OUT_OF_MEMORY, -1004, T_OUT_OF_MEMORY)                                \
    X(ST_HOST_NOT_FOUND, -1005, T_HOST_NOT_FOUND)                              \
    X(ST_WRITE_ERROR, -1006, T_ERROR_WRITING_TO_SOCKET)                        \
    X(ST_READ_ERROR, -1007, T_ERROR_READING_FROM_SOCKET)                       \
    X(ST_DATA_MODIFIED, -1008, T_DATA_MODIFIED)                                \
    X(ST_BAD_URL, -1009, T_BAD_URL_SYNTAX)                                     \
    X(ST_RECEIVE_TIMEOUT, -1010, T_RECEIVE_TIMEOUT)                            \
    X(ST_RESTART, -1011, T_REQUEST_MUST_BE_RESTARTED)                          \
    X(ST_SOCKET_STATE, -1012, T_CANT_GET_SOCKET_STATE)                         \
    X(ST_HTTP_BAD_RESPONSE, -1100, T_BAD_HTTP_RESPONSE)                        \
    X(ST_HTTP_100, -1101, T_HTTP_100)                                          \
    X(ST_HTTP_NO_CONTENT, -1102, T_NO_CONTENT)                                 \
    X(ST_PROXY_AUTH, -1103, T_PROXY_AUTHENTICATION_REQUIRED)                   \
    X(ST_FILE_UNKNOWN_TYPE, -1200, T_UNKNOWN_FILE_TYPE)                        \
    X(ST_FILE_OPEN_ERROR, -1201, T_ERROR_OPENING_FILE)                         \
    X(ST_FTP_BAD_RESPONSE, -1300, T_BAD_FTP_RESPONSE)                          \
    X(ST_FTP_UNAVAILABLE, -1301, T_FTP_SERVICE_UNAVAILABLE)                    \
    X(ST_FTP_BAD_LOGIN, -1302, T_BAD_FTP_LOGIN)                                \
    X(ST_FTP_PORT_FAILED, -1303, T_FTP_PORT_COMMAND_FAILED)                    \
    X(ST_FTP_FILE_NOT_FOUND, -1304, T_FILE_NOT_FOUND)                          \
    X(ST_FTP_FILE_ERROR, -1305, T_FTP_FILE_ERROR)                              \
    X(ST_SSL_ERROR, -1400, T_SSL_ERROR)

enum : int {
#define ZEMTA_STATUS_NAME(name, code, text) name = code,
    ZEMTA_STATUS_CODES(ZEMTA_STATUS_NAME)
#undef ZEMTA_STATUS_NAME
};

// The state for a failed system call: the negated error number, or
// `fallback` when there is none in the range the states keep for them.
inline int
errno_state(int err, int fallback)
{
    return err > 0 && err <= 998 ? -err : fallback;
}

// The UI text number of a status code; 0 for a negated system error
// number (-1 to -998), which is shown with strerror(-state);
// T_UNKNOWN_ERROR for any other code.
int status_text(int state);

// Priority classes: 0 is the most important (the document the user asked
// for, downloads), 1 frames; PRIORITY_CANCEL marks requests nobody waits
// for any more.
inline constexpr int PRIORITY_COUNT = 6;
inline constexpr int PRIORITY_CANCEL = 5;

// Cache modes: 0 and 1 may answer from the cache and resume an incomplete
// entry; 2 neither (HTTP revalidates); 3 and above reload, also past the
// name-lookup cache; 4 and above also send no-cache headers.

// Transfer progress, updated every 100 ms while a connection transfers.
// Byte counts are 64-bit: one transfer may carry several gigabytes.
inline constexpr int PROGRESS_SLOTS = 50;
struct progress {
    int valid;                 // 0 until the first transfer.
    std::int64_t size;         // Expected size, -1 when unknown.
    std::int64_t loaded;       // Bytes received.
    std::int64_t last_loaded;  // `loaded` at the last update.
    std::int64_t recent_bytes; // Bytes received in the last five seconds.
    std::int64_t pos;          // The connection's `pos`.
    int elapsed;               // Milliseconds spent transferring.
    int last_time;             // get_time_ms of the last update.
    int window_ms;             // Time covered by the slots.
    std::int64_t window_slots[PROGRESS_SLOTS]; // Bytes per 100 ms, oldest
                                               // first.
    int timer;                                 // Update timer, or -1.
};

struct load_status;
using load_end_fn = void (*)(load_status *stat, void *data);

// One requester's view of a request; embedded in the requester's record.
struct load_status {
    list_anchor link; // On the connection's `watchers`.
    struct connection *conn;
    cache_entry_rec *cache_entry;
    int state;
    int last_error; // The error before the last retry, or 0.
    int priority;
    load_end_fn end_fn;
    void *end_data;
    struct progress *progress; // The connection's, while `conn` is set.
    // Why the state is what it is, where a status alone does not say (the
    // TLS verifier's reason for ST_SSL_ERROR); a static text, or null.
    const char *error_detail;
};

// What the ssl field holds between the HTTPS handler asking for TLS and
// the handshake starting.
inline ssl_st *const SSL_WANTED = reinterpret_cast<ssl_st *>(std::uintptr_t{1});

struct connection {
    list_anchor link; // On the queue, sorted by priority.
    int id;
    unsigned char *url;            // In its proxy form; owned.
    const unsigned char *referrer; // The caller's; kept alive by it.
    int running;                   // A protocol handler owns it.
    int state;
    int last_error;
    // Where the next received byte goes in the cache entry.
    std::int64_t pos;
    // Waiting records per priority class; the smallest class with one is
    // the connection's priority.
    int pri_count[PRIORITY_COUNT];
    int cache_mode;
    int ctrl_sock; // -1 when closed.
    int data_sock; // -1 when closed.
    dns_query_rec *dns_query;
    connect_record *connect_rec;
    int tries;
    list_anchor watchers; // load_status records.
    void *info;           // The protocol's own record; freed on close.
    void *buffer;         // The current read or write buffer; freed on close.
    cache_entry_rec *cache;
    // Undoes the body's content coding while it is stored; freed on close.
    struct content_decoder *decoder;
    // The reason of the current state, as load_status has it.
    const char *error_detail;
    // A 401 answer has been asked again with stored credentials.
    int auth_retried;
    // A 407 answer of the proxy likewise.
    int proxy_auth_retried;
    std::int64_t received;        // Bytes received (for the progress).
    std::int64_t expected_length; // -1 when unknown.
    // 0 restartable, 1 restartable but with the longer time-out, 2 never
    // restarted.
    int unrestartable;
    struct progress progress;
    int timeout_timer; // -1 when none.
    int detached;
    ssl_st *ssl;        // Null, SSL_WANTED, or the TLS session.
    int plain_fallback; // Failed TLS handshakes: the next one offers less.
    int protocol_timer; // The protocol's own deadline, or -1.
    void (*protocol_timer_fn)(connection *c);
};

// Whether the connection has a TLS session (not merely wants one).
inline bool
has_tls_session(const connection *c)
{
    return c->ssl && c->ssl != SSL_WANTED;
}

// Starts a request for `url` (`referrer` may be null; `stat` may be null
// for a request nobody follows). 0, or -1 when memory ran out; stat's
// end_fn is called at least once more, before fetch_url returns when the
// cache answers.
int fetch_url(const unsigned char *url, const unsigned char *referrer,
              load_status *stat, int priority, int cache_mode);

// Moves the request of `old_stat` to `new_stat` (null drops it) with a new
// priority class. The old record gets ST_INTERRUPTED without a call of its
// end_fn.
void change_connection(load_status *old_stat, load_status *new_stat,
                       int priority);

// The requester has consumed the data up to `position`: a large transfer
// with only this requester is taken out of the cache and its consumed data
// freed as it goes.
void detach_request(load_status *stat, std::int64_t position);

// For protocol handlers.
void set_connection_state(connection *c, int state);
void conn_retry(connection *c);
void conn_abort(connection *c);
// Hands ctrl_sock to the idle list for `timeout_ms` and ends the connection
// with its current state.
void keepalive_put(connection *c, int timeout_ms);
// 0 when an idle socket to the same server was moved into ctrl_sock.
int keepalive_take(connection *c);
void set_receive_timeout(connection *c);
void clear_receive_timeout(connection *c);
// A deadline of the protocol's own on top of the receive time-out (which
// every byte that arrives starts again): `fn` runs with the connection
// after `ms` unless the protocol clears it first. It goes with the
// connection's resources, so it never fires for a connection that has
// closed or been retried.
void set_protocol_timer(connection *c, int ms, void (*fn)(connection *c));
void clear_protocol_timer(connection *c);
// Whether c is still in the queue with this id.
bool connection_alive(const connection *c, int id);

// For the cache: whether a connection is filling the entry.
bool connection_uses_entry(const cache_entry_rec *e);

// Interrupts every connection and closes every idle socket (shutdown).
void conn_abort_all();
// Interrupts the connections nobody waits for.
void conn_abort_background();
// Looks at the queue again in a deferred call, after the limits changed.
void schedule_queue_run();

// INFO_COUNT connections, INFO_TRANSFERRING, INFO_CONNECTING (states 1 to
// 6), INFO_IDLE_SOCKETS; INFO_LIST the address of the queue's anchor
// (elements are connection records).
std::intptr_t scheduler_info(int kind);
