// net/connect.cpp: connecting to each address in turn, the TLS handshake,
// and the read and write buffers.
#include "net/connect.h"

#include "core/select.h"
#include "net/dns.h"
#include "net/sched.h"
#include "net/tls.h"
#include "net/tls_lib.h"
#include "net/url.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

static void try_addresses(connection *c);

// Non-blocking and in the loop's range, else closed; -1 then.
static int
loop_socket(int family)
{
    int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s >= LOOP_FD_SETSIZE) {
        close(s);
        errno = EMFILE;
        return -1;
    }
    return s;
}

void
socket_close(int *slot)
{
    if (*slot < 0)
        return;
    set_handlers(*slot, nullptr, nullptr, nullptr, nullptr);
    close(*slot);
    *slot = -1;
}

void
connect_record_free(connection *c)
{
    connect_record *rec = c->connect_rec;
    if (!rec)
        return;
    if (rec->addresses)
        mem_free(rec->addresses);
    mem_free(rec);
    c->connect_rec = nullptr;
}

// The address being tried is given up: its socket closes, and a TLS
// session begun on it makes way for a new one on the next address.
static void
give_up_address(connection *c)
{
    connect_record *rec = c->connect_rec;
    if (rec->socket_slot == &c->ctrl_sock && has_tls_session(c)) {
        tls_lib.SSL_free(c->ssl);
        c->ssl = SSL_WANTED;
    }
    socket_close(rec->socket_slot);
}

// The socket is ready for the protocol: the record goes, the continuation
// runs.
static void
finish_connect(connection *c)
{
    connect_record *rec = c->connect_rec;
    set_handlers(*rec->socket_slot, nullptr, nullptr, nullptr, nullptr);
    conn_step_fn next = rec->continuation;
    connect_record_free(c);
    next(c);
}

static void handshake_ready(void *data);
static void connect_exception(void *data);

// One round of the TLS handshake: 0 done, 1 waiting for the socket (the
// handler is installed), -1 failed (the state says so).
static int
handshake_step(connection *c)
{
    tls_lib.ERR_clear_error();
    int r = tls_lib.SSL_connect(c->ssl);
    if (r == 1)
        return 0;
    int e = tls_lib.SSL_get_error(c->ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        bool reading = e == SSL_ERROR_WANT_READ;
        set_handlers(*c->connect_rec->socket_slot,
                     reading ? handshake_ready : nullptr,
                     reading ? nullptr : handshake_ready, connect_exception, c);
        if (c->state != ST_SSL_NEGOTIATION)
            set_connection_state(c, ST_SSL_NEGOTIATION);
        return 1;
    }
    // Counted only: the next handshake offers exactly the same protocols,
    // since a weaker offer after a failure is what a downgrade attack waits
    // for.
    c->plain_fallback++;
    const char *why = tls_failure_reason(c->ssl);
    set_connection_state(c, ST_SSL_ERROR);
    c->error_detail = why;
    return -1;
}

// Read or write handler installed by handshake_step while the handshake
// waits for the server.
static void
handshake_ready(void *data)
{
    auto *c = static_cast<connection *>(data);
    int r = handshake_step(c);
    if (r == 0)
        finish_connect(c);
    else if (r < 0)
        conn_retry(c);
}

// The TCP connection is up: start TLS when it is wanted, else hand over.
static void
socket_connected(connection *c)
{
    if (c->ssl != SSL_WANTED) {
        finish_connect(c);
        return;
    }
    // Through a proxy's tunnel the server is the one behind the proxy.
    const unsigned char *server = c->url;
    if (starts_with_nocase(server, "proxy://") && get_url_data(server))
        server = get_url_data(server);
    unsigned char *host = url_host_name(server);
    ssl_st *ssl = host ? ssl_new_session(host) : nullptr;
    if (host)
        mem_free(host);
    if (ssl && tls_lib.SSL_set_fd(ssl, *c->connect_rec->socket_slot) != 1) {
        tls_lib.SSL_free(ssl);
        ssl = nullptr;
    }
    if (!ssl) {
        set_connection_state(c, ST_SSL_ERROR);
        give_up_address(c);
        try_addresses(c);
        return;
    }
    c->ssl = ssl;
    int r = handshake_step(c);
    if (r == 0) {
        finish_connect(c);
    } else if (r < 0) {
        give_up_address(c);
        try_addresses(c);
    }
}

// Write handler installed by try_addresses while a connect is in
// progress; runs once the connect has succeeded or failed.
static void
connected(void *data)
{
    auto *c = static_cast<connection *>(data);
    connect_record *rec = c->connect_rec;
    if (!rec)
        internal_error("connected: no connect record");
    int err = 0;
    socklen_t len = sizeof err;
    int state = 0;
    if (getsockopt(*rec->socket_slot, SOL_SOCKET, SO_ERROR, &err, &len))
        state = errno_state(errno, ST_SOCKET_STATE);
    else if (err)
        state = errno_state(err, ST_SOCKET_STATE);
    set_handlers(*rec->socket_slot, nullptr, nullptr, nullptr, nullptr);
    if (state) {
        set_connection_state(c, state);
        give_up_address(c);
        try_addresses(c);
        return;
    }
    socket_connected(c);
}

// Error handler while connecting and during the handshake.
static void
connect_exception(void *data)
{
    auto *c = static_cast<connection *>(data);
    set_connection_state(c, ST_SOCKET_EXCEPTION);
    give_up_address(c);
    try_addresses(c);
}

// The socket address of an entry and a port; its length, or 0 for a
// family the program does not connect to.
static socklen_t
address_to_sockaddr(const lookup_address &a, int port, sockaddr_storage *out)
{
    *out = {};
    auto p = htons(static_cast<std::uint16_t>(port));
    if (a.family == AF_INET) {
        auto *sin = reinterpret_cast<sockaddr_in *>(out);
        sin->sin_family = AF_INET;
        sin->sin_port = p;
        sin->sin_addr.s_addr = a.address;
        return sizeof *sin;
    }
    if (a.family == AF_INET6) {
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(out);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = p;
        std::memcpy(&sin6->sin6_addr, a.address6, 16);
        return sizeof *sin6;
    }
    return 0;
}

// Tries the addresses after the last one tried until a connect completes
// or is in progress; when none is left the connection is retried with the
// error of the last attempt.
static void
try_addresses(connection *c)
{
    connect_record *rec = c->connect_rec;
    int last_error = 0;
    while (rec->tried + 1 < rec->count) {
        const lookup_address &a = rec->addresses[++rec->tried];
        socklen_t len = address_to_sockaddr(a, rec->port, &rec->sockaddr);
        if (!len)
            continue;
        int s = loop_socket(a.family);
        if (s < 0) {
            last_error = errno;
            continue;
        }
        *rec->socket_slot = s;
        if (connect(s, reinterpret_cast<const sockaddr *>(&rec->sockaddr),
                    len) == 0) {
            socket_connected(c);
            return;
        }
        if (errno == EINPROGRESS || errno == EAGAIN || errno == EINTR) {
            set_handlers(s, nullptr, connected, connect_exception, c);
            set_connection_state(c, ST_CONNECTING);
            return;
        }
        last_error = errno;
        socket_close(rec->socket_slot);
    }
    if (last_error)
        set_connection_state(c, errno_state(last_error, ST_SOCKET_STATE));
    conn_retry(c);
}

// The lookup's callback, from connect_to_host.
static void
address_list_ready(void *data, int result)
{
    auto *c = static_cast<connection *>(data);
    if (result < 0) {
        set_connection_state(c, ST_HOST_NOT_FOUND);
        conn_retry(c);
        return;
    }
    try_addresses(c);
}

void
connect_to_host(connection *c, int port, int *slot, conn_step_fn continuation)
{
    unsigned char *host = url_host_name(c->url);
    if (!host) {
        set_connection_state(c, ST_INTERNAL);
        conn_abort(c);
        return;
    }
    if (c->connect_rec)
        internal_error("connect_to_host: connection is connecting already");
    auto *rec = mem_calloc<connect_record>();
    if (!rec) {
        mem_free(host);
        set_connection_state(c, ST_OUT_OF_MEMORY);
        conn_retry(c);
        return;
    }
    rec->tried = -1;
    rec->port = port;
    rec->socket_slot = slot;
    rec->continuation = continuation;
    c->connect_rec = rec;
    auto resolve = c->cache_mode >= 3 ? dns_resolve_fresh : dns_resolve;
    int pending = resolve(host, &rec->addresses, &rec->count, &c->dns_query,
                          address_list_ready, c);
    mem_free(host);
    // A lookup answered at once has already gone on: c may be gone.
    if (pending)
        set_connection_state(c, ST_LOOKUP);
}

void
connect_tls(connection *c, int *slot, conn_step_fn continuation)
{
    if (c->connect_rec)
        internal_error("connect_tls: connection is connecting already");
    auto *rec = mem_calloc<connect_record>();
    if (!rec) {
        set_connection_state(c, ST_OUT_OF_MEMORY);
        conn_retry(c);
        return;
    }
    rec->tried = -1;
    rec->socket_slot = slot;
    rec->continuation = continuation;
    c->connect_rec = rec;
    c->ssl = SSL_WANTED;
    // No addresses: a failed handshake leaves none to try, and retries.
    socket_connected(c);
}

void
connect_next_address(connection *c)
{
    if (!c->connect_rec) {
        conn_retry(c);
        return;
    }
    give_up_address(c);
    // The next address gets a time-out of its own; a retry clears it.
    set_receive_timeout(c);
    try_addresses(c);
}

int
get_data_listen_socket(connection *c, int ctrl, int *slot,
                       sockaddr_storage *out)
{
    sockaddr_storage sa = {};
    socklen_t len = sizeof sa;
    int s;
    if (getsockname(ctrl, reinterpret_cast<sockaddr *>(&sa), &len))
        goto failed;
    if (sa.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in *>(&sa)->sin_port = 0;
    } else if (sa.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6 *>(&sa)->sin6_port = 0;
    } else {
        errno = EAFNOSUPPORT;
        goto failed;
    }
    s = loop_socket(sa.ss_family);
    if (s < 0)
        goto failed;
    *slot = s;
    if (bind(s, reinterpret_cast<const sockaddr *>(&sa), len) ||
        getsockname(s, reinterpret_cast<sockaddr *>(&sa), &len) || listen(s, 1))
        goto failed;
    *out = sa;
    return 0;
failed:
    set_connection_state(c, errno_state(errno, ST_SOCKET_STATE));
    conn_retry(c);
    return -2;
}

void
connect_to_address(connection *c, const sockaddr_storage *to, int *slot,
                   conn_step_fn continuation)
{
    if (c->connect_rec)
        internal_error("connect_to_address: connection is connecting already");
    auto *rec = mem_calloc<connect_record>();
    auto *list = rec ? mem_calloc<lookup_address>(1) : nullptr;
    if (!list) {
        if (rec)
            mem_free(rec);
        set_connection_state(c, ST_OUT_OF_MEMORY);
        conn_retry(c);
        return;
    }
    if (to->ss_family == AF_INET) {
        const auto *sin = reinterpret_cast<const sockaddr_in *>(to);
        list->family = AF_INET;
        list->address = sin->sin_addr.s_addr;
        rec->port = ntohs(sin->sin_port);
    } else if (to->ss_family == AF_INET6) {
        const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(to);
        list->family = AF_INET6;
        std::memcpy(list->address6, &sin6->sin6_addr, 16);
        rec->port = ntohs(sin6->sin6_port);
    }
    rec->addresses = list;
    rec->count = 1;
    rec->tried = -1;
    rec->socket_slot = slot;
    rec->continuation = continuation;
    c->connect_rec = rec;
    try_addresses(c);
}

// Error handler of an established socket.
static void
socket_exception(void *data)
{
    auto *c = static_cast<connection *>(data);
    set_connection_state(c, ST_SOCKET_EXCEPTION);
    conn_retry(c);
}

// Write handler installed by socket_write; runs each time the socket can
// take more, until the whole block is sent.
static void
write_ready(void *data)
{
    auto *c = static_cast<connection *>(data);
    auto *b = static_cast<tx_buffer *>(c->buffer);
    if (!b)
        internal_error("write socket has no buffer");
    const unsigned char *bytes = reinterpret_cast<unsigned char *>(b + 1);
    auto left = static_cast<std::size_t>(b->length - b->position);
    ssize_t n;
    if (has_tls_session(c)) {
        tls_lib.ERR_clear_error();
        errno = 0;
        int r = tls_lib.SSL_write(c->ssl, bytes + b->position,
                                  static_cast<int>(left));
        int err = errno;
        if (r <= 0) {
            int e = tls_lib.SSL_get_error(c->ssl, r);
            if (e == SSL_ERROR_WANT_WRITE)
                return;
            if (e == SSL_ERROR_WANT_READ) {
                set_handlers(b->socket, write_ready, nullptr, socket_exception,
                             c);
                return;
            }
            if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN) {
                set_connection_state(
                    c, errno_state(e == SSL_ERROR_SYSCALL ? err : 0,
                                   ST_WRITE_ERROR));
                conn_retry(c);
                return;
            }
            set_connection_state(c, ST_SSL_ERROR);
            conn_abort(c);
            return;
        }
        n = r;
    } else {
        n = send(b->socket, bytes + b->position, left, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (n <= 0) {
            set_connection_state(c, n == 0
                                        ? ST_WRITE_ERROR
                                        : errno_state(errno, ST_WRITE_ERROR));
            conn_retry(c);
            return;
        }
    }
    b->position += static_cast<int>(n);
    set_handlers(b->socket, nullptr, write_ready, socket_exception, c);
    if (b->position < b->length)
        return;
    conn_step_fn next = b->continuation;
    c->buffer = nullptr;
    set_handlers(b->socket, nullptr, nullptr, nullptr, nullptr);
    mem_free(b);
    next(c);
}

void
socket_write(connection *c, int sock, const unsigned char *bytes, int length,
             conn_step_fn continuation)
{
    auto *b = static_cast<tx_buffer *>(
        mem_alloc(sizeof(tx_buffer) + static_cast<std::size_t>(length)));
    if (!b) {
        set_connection_state(c, ST_OUT_OF_MEMORY);
        conn_abort(c);
        return;
    }
    b->socket = sock;
    b->length = length;
    b->position = 0;
    b->continuation = continuation;
    if (length)
        std::memcpy(b + 1, bytes, static_cast<std::size_t>(length));
    if (c->buffer)
        mem_free(c->buffer);
    c->buffer = b;
    set_handlers(sock, nullptr, write_ready, socket_exception, c);
}

// Four bytes after the data stay free, so that it can always end in a NUL.
inline constexpr int RX_SPARE = 4;

rx_buffer *
rx_buffer_new(connection *c)
{
    auto *b = static_cast<rx_buffer *>(
        mem_alloc(sizeof(rx_buffer) + RX_STEP + RX_SPARE));
    if (!b) {
        set_connection_state(c, ST_OUT_OF_MEMORY);
        conn_abort(c);
        return nullptr;
    }
    *b = {};
    b->socket = -1;
    b->capacity = RX_STEP;
    b->read_size = RX_STEP;
    rx_data(b)[0] = 0;
    return b;
}

// Room for `more` bytes behind the data; false when memory ran out (the
// buffer is then as it was). The block grows by half at least: a server
// that sends a byte at a time into a buffer that it never lets empty (a
// header that does not end) must not cost a copy of the buffer per byte.
static bool
make_room(connection *c, rx_buffer **bp, int more)
{
    rx_buffer *b = *bp;
    if (b->capacity - b->length >= more)
        return true;
    if (b->length > INT_MAX / 2 - RX_SPARE - RX_STEP - more)
        return false;
    int capacity = b->length + (more > RX_STEP ? more : RX_STEP);
    if (capacity < b->capacity + b->capacity / 2)
        capacity = b->capacity + b->capacity / 2;
    auto *n = static_cast<rx_buffer *>(mem_realloc(
        b, sizeof(rx_buffer) + static_cast<std::size_t>(capacity + RX_SPARE)));
    if (!n)
        return false;
    n->capacity = capacity;
    c->buffer = n;
    *bp = n;
    return true;
}

static void read_ready(void *data);

// The next read asks for twice as much when this one got all it asked for.
static void
adapt_read_size(rx_buffer *b, int got)
{
    if (got >= b->read_size && b->read_size < RX_MAX_READ)
        b->read_size *= 2;
}

// Reads through the TLS session: the records that have come, up to the
// read size, and then whatever the library still holds. A read that stops
// inside a record leaves the rest of it decrypted in the library, where
// no readable socket would ever announce it. 1 data or the end, 0 nothing
// yet (the handler is installed again), -1 the connection has ended.
static int
read_tls(connection *c, rx_buffer **bp, bool *end)
{
    int sock = (*bp)->socket;
    int got = 0;
    for (;;) {
        if (got >= (*bp)->read_size && !tls_lib.SSL_has_pending(c->ssl))
            break;
        if ((*bp)->capacity - (*bp)->length < RX_STEP &&
            !make_room(c, bp, RX_STEP)) {
            set_connection_state(c, ST_OUT_OF_MEMORY);
            conn_abort(c);
            return -1;
        }
        rx_buffer *b = *bp;
        tls_lib.ERR_clear_error();
        errno = 0;
        int r = tls_lib.SSL_read(c->ssl, rx_data(b) + b->length,
                                 b->capacity - b->length);
        int err = errno;
        if (r > 0) {
            b->length += r;
            got += r;
            continue;
        }
        int e = tls_lib.SSL_get_error(c->ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            if (got)
                break;
            if (e == SSL_ERROR_WANT_READ)
                set_handlers(sock, read_ready, nullptr, socket_exception, c);
            else
                set_handlers(sock, nullptr, read_ready, socket_exception, c);
            return 0;
        }
        if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && !err)) {
            // An end behind data is told by the next read, as a plain
            // socket tells it: socket_read sees that the session has ended.
            *end = !got;
            break;
        }
        if (e == SSL_ERROR_SYSCALL) {
            set_connection_state(c, errno_state(err, ST_READ_ERROR));
            conn_retry(c);
        } else {
            set_connection_state(c, ST_SSL_ERROR);
            conn_abort(c);
        }
        return -1;
    }
    adapt_read_size(*bp, got);
    return 1;
}

// Read handler installed by socket_read: reads what has come into the
// buffer and hands it to the protocol's continuation.
static void
read_ready(void *data)
{
    auto *c = static_cast<connection *>(data);
    auto *b = static_cast<rx_buffer *>(c->buffer);
    if (!b)
        internal_error("read socket has no buffer");
    int sock = b->socket;
    set_handlers(sock, nullptr, nullptr, nullptr, nullptr);
    if (!make_room(c, &b, b->read_size)) {
        set_connection_state(c, ST_OUT_OF_MEMORY);
        conn_abort(c);
        return;
    }
    bool end = false;
    if (has_tls_session(c)) {
        if (read_tls(c, &b, &end) <= 0)
            return;
    } else {
        ssize_t n = read(sock, rx_data(b) + b->length,
                         static_cast<std::size_t>(b->read_size));
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            set_handlers(sock, read_ready, nullptr, socket_exception, c);
            return;
        }
        if (n < 0) {
            set_connection_state(c, errno_state(errno, ST_READ_ERROR));
            conn_retry(c);
            return;
        }
        end = n == 0;
        b->length += static_cast<int>(n);
        adapt_read_size(b, static_cast<int>(n));
    }
    rx_data(b)[b->length] = 0;
    if (end) {
        if (!b->close_mode) {
            set_connection_state(c, ST_READ_ERROR);
            conn_retry(c);
            return;
        }
        b->close_mode = 2;
    }
    b->continuation(c, b);
}

void
socket_read(connection *c, int sock, rx_buffer *b, rx_step_fn continuation)
{
    b->socket = sock;
    b->continuation = continuation;
    if (c->buffer && c->buffer != b)
        mem_free(c->buffer);
    c->buffer = b;
    // A session whose peer has ended it (its close_notify often comes in
    // the same read as the last data) has its end to tell, while the
    // socket may stay quiet for ever: the socket is writable, so the loop
    // comes back at once.
    bool ended = has_tls_session(c) &&
                 (tls_lib.SSL_get_shutdown(c->ssl) & SSL_RECEIVED_SHUTDOWN);
    set_handlers(sock, read_ready, ended ? read_ready : nullptr,
                 socket_exception, c);
}

void
kill_buffer_data(rx_buffer *b, int count)
{
    if (count <= 0 || count > b->length)
        internal_error("called kill_buffer_data with bad value");
    std::memmove(rx_data(b), rx_data(b) + count,
                 static_cast<std::size_t>(b->length - count));
    b->length -= count;
    rx_data(b)[b->length] = 0;
}
