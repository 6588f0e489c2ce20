// net/http.cpp: the blacklist and the HTTP client.
#include "net/http.h"

#include "config/default.h"
#include "net/auth.h"
#include "net/cache.h"
#include "net/connect.h"
#include "net/cookies.h"
#include "net/decode.h"
#include "net/http_read.h"
#include "net/sched.h"
#include "net/tls.h"
#include "net/url.h"

#include <climits>
#include <cstring>
#include <strings.h>

// The blacklist: hosts that need HTTP/1.0 or no Accept-Charset line.
struct blacklist_entry {
    list_anchor link;
    int flags;
    unsigned char *host;
};

static list_anchor blacklist = {&blacklist, &blacklist};

static blacklist_entry *
find_blacklisted(const unsigned char *host)
{
    for (blacklist_entry *b : list_range<blacklist_entry>(&blacklist))
        if (!strcasecmp(as_chars(b->host), as_chars(host)))
            return b;
    return nullptr;
}

void
blacklist_add(const unsigned char *host, int flags)
{
    if (blacklist_entry *b = find_blacklisted(host)) {
        b->flags |= flags;
        return;
    }
    auto *b = mem_calloc<blacklist_entry>();
    if (!b)
        return;
    b->host = str_dup(host);
    if (!b->host) {
        mem_free(b);
        return;
    }
    b->flags = flags;
    list_add_first(&blacklist, &b->link);
}

void
blacklist_del(const unsigned char *host, int flags)
{
    blacklist_entry *b = find_blacklisted(host);
    if (!b)
        return;
    b->flags &= ~flags;
    if (b->flags)
        return;
    list_remove(&b->link);
    mem_free(b->host);
    mem_free(b);
}

int
blacklist_flags(const unsigned char *host)
{
    blacklist_entry *b = find_blacklisted(host);
    return b ? b->flags : 0;
}

static unsigned char *charset_line;
// The code pages the Accept-Charset line names; handed over at start-up by
// the code-page module, which owns their names.
static http_charset_name_fn charset_name;
static int charset_count;

void
http_set_charset_names(http_charset_name_fn name, int count)
{
    if (charset_line)
        mem_free(charset_line);
    charset_line = nullptr;
    charset_name = name;
    charset_count = name ? count : 0;
}

const unsigned char *
accept_charset_line()
{
    if (charset_line)
        return charset_line;
    // Without names the line would promise nothing: leave it out.
    if (charset_count <= 0)
        return as_bytes("");
    text_buf r = {nullptr, 0, false};
    r.s = str_new(&r.len);
    r.failed = !r.s;
    text_add(&r, "Accept-Charset: ");
    for (int i = 0; i < charset_count; i++) {
        if (i)
            text_add(&r, ", ");
        text_add(&r, charset_name(i));
    }
    text_add(&r, "\r\n");
    if (r.failed) {
        if (r.s)
            mem_free(r.s);
        return as_bytes("");
    }
    charset_line = r.s;
    return charset_line;
}

void
http_release()
{
    while (!list_is_empty(&blacklist)) {
        auto *b = list_entry<blacklist_entry>(blacklist.next);
        list_remove(&b->link);
        mem_free(b->host);
        mem_free(b);
    }
    if (charset_line)
        mem_free(charset_line);
    charset_line = nullptr;
}

// The connection's record while a request runs.
struct http_info {
    int blacklist_bits;     // The host's, when the request was built.
    int http10;             // The request went out as HTTP/1.0.
    int close;              // The server closes after this response.
    int version;            // Of the response, times ten; 0 when it had none.
    int reused;             // The socket came from the idle list.
    int not_modified;       // A 304 answer: the entry stays as it is.
    int head_scanned;       // Bytes of the header looked at so far.
    int auth_sent_id;       // The stored credentials sent, 0 none or the URL's.
    int proxy_auth_sent_id; // Those sent to the proxy, 0 none.
    // Its `length` is the body bytes still expected (-1 unknown, -2
    // chunked), its `chunk_remaining` where a chunked body stands.
    http_body_reader body;
};

static_assert(std::is_trivially_copyable_v<http_info>);

inline constexpr int HTTP_KEEPALIVE_MS = 60000;
// A header that has begun must end within this time, however its bytes
// come: each byte starts the receive time-out again, so a server that
// trickles a header that never ends would otherwise hold the connection
// until the size limit, a minute or more at a few kilobytes a second.
inline constexpr int HTTP_HEADER_TIME_MS = 20000;

// The URL the request is for: the connection's, or the one behind a proxy
// URL's host. Null when a proxy URL has no data part.
// An https URL behind the proxy goes through a tunnel, in which the
// request is the one the server itself would get: *proxied is false then.
static const unsigned char *
target_url(const connection *c, bool *proxied)
{
    if (!starts_with_nocase(c->url, "proxy://")) {
        *proxied = false;
        return c->url;
    }
    const unsigned char *target = get_url_data(c->url);
    *proxied = !target || !starts_with_nocase(target, "https://");
    return target;
}

static const unsigned char *
post_data(const unsigned char *url)
{
    const char *mark = std::strchr(as_chars(url), POST_MARK);
    return mark ? as_bytes(mark + 1) : nullptr;
}

// A header value from an option: control bytes would end the line early
// or start another one, so they are left out.
static void
add_clean(text_buf *r, const unsigned char *text)
{
    for (; *text; text++)
        if (*text >= 32 && *text != 127)
            text_add_bytes(r, text, 1);
}

// The User-Agent value: the option when it is set, else the program's own
// name, version and system, so that the server and proxy requests agree.
static void
add_user_agent(text_buf *r)
{
    if (!user_agent[0]) {
        text_add(r, "Zemta (");
        text_add(r, ZEMTA_VERSION_TEXT);
        text_add(r, "; ");
        add_clean(r, as_bytes(system_name));
        text_add(r, ")");
    } else {
        add_clean(r, as_bytes(user_agent));
    }
}

// The part of a URL that goes into the request line or a Referer line, up
// to its POST data or fragment (which is never sent). Bytes that may not
// stand in a request line are percent-encoded.
static void
add_url_text(text_buf *r, const unsigned char *url)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    for (; *url && *url != POST_MARK && *url != '#'; url++) {
        if (*url > 32 && *url < 127) {
            text_add_bytes(r, url, 1);
            continue;
        }
        char esc[3] = {'%', hex[*url >> 4], hex[*url & 15]};
        text_add_bytes(r, esc, 3);
    }
}

// "host" or "host:port" of the URL; false when the URL has no usable host.
static bool
add_host_port(text_buf *r, const unsigned char *url)
{
    const unsigned char *host, *port;
    int host_len, port_len;
    if (url_split(url, nullptr, nullptr, nullptr, nullptr, nullptr, &host,
                  &host_len, &port, &port_len) ||
        !host || !host_len)
        return false;
    for (int i = 0; i < host_len; i++)
        if (host[i] <= 32 || host[i] == 127)
            return false;
    text_add_bytes(r, host, host_len);
    if (port && port_len) {
        text_add(r, ":");
        text_add_bytes(r, port, port_len);
    }
    return true;
}

// The scheme of the URL, as it stands there.
static void
add_scheme(text_buf *r, const unsigned char *url)
{
    int len;
    if (!url_split(url, &len))
        text_add_bytes(r, url, len);
}

// Ends the request: a complete body is made final in the entry, and the
// socket goes to the idle list when the server keeps it open.
static void
http_finish(connection *c)
{
    auto *info = static_cast<http_info *>(c->info);
    if (c->state == ST_OK && c->cache && !(info && info->not_modified))
        cache_finish(c->cache, c->pos);
    bool proxied;
    const unsigned char *target = target_url(c, &proxied);
    bool post = target && post_data(target);
    if (!info || info->close || c->ssl ||
        (post && http_bugs.bug_post_no_keepalive)) {
        conn_abort(c);
        return;
    }
    keepalive_put(c, HTTP_KEEPALIVE_MS);
}

static void
http_end(connection *c, int state)
{
    set_connection_state(c, state);
    http_finish(c);
}

static void
http_fail(connection *c, int state)
{
    set_connection_state(c, state);
    conn_abort(c);
}

static void http_request_sent(connection *c);

// The Proxy-Authorization line for the proxy of the connection's URL (in
// its proxy form), when the store has a login for that proxy.
static void
add_proxy_authorization(text_buf *r, connection *c)
{
    auto *info = static_cast<http_info *>(c->info);
    unsigned char *a =
        auth_proxy_header_value(c->url, &info->proxy_auth_sent_id);
    if (!a)
        return;
    text_add(r, "Proxy-Authorization: ");
    text_add(r, as_chars(a));
    text_add(r, "\r\n");
    mem_wipe(a, std::strlen(as_chars(a)));
    mem_free(a);
}

// A 407 of the proxy, whose Basic challenge named `realm` (null: none;
// freed here). When the store has other credentials for the proxy and
// realm than those sent, the request goes again with them, once; else it
// ends as one that needs a login, the challenge kept for the login dialog.
// The proxy's own page is not the document: nothing of it is stored.
static void
proxy_auth_refused(connection *c, unsigned char *realm)
{
    auto *info = static_cast<http_info *>(c->info);
    // A POST is not sent twice.
    if (realm && !c->proxy_auth_retried && c->unrestartable < 2 &&
        auth_retry_with_stored(c->url, realm, info->proxy_auth_sent_id)) {
        mem_free(realm);
        c->proxy_auth_retried = 1;
        // The retry is the same request with a login: no try is spent.
        c->tries--;
        set_connection_state(c, ST_RESTART);
        conn_retry(c);
        return;
    }
    auth_note_proxy_challenge(c->url, realm);
    if (realm)
        mem_free(realm);
    http_fail(c, ST_PROXY_AUTH);
}

// Writes the request built in r and frees it; false, with nothing written
// and r freed, when building it ran out of memory.
static bool
write_request(connection *c, text_buf *r, void (*sent)(connection *))
{
    if (r->failed) {
        if (r->s)
            mem_free(r->s);
        return false;
    }
    int id = c->id;
    socket_write(c, c->ctrl_sock, r->s, r->len, sent);
    mem_free(r->s);
    if (connection_alive(c, id))
        set_connection_state(c, ST_REQUEST_SENT);
    return true;
}

// The continuation of connect_to_host (or the idle socket's taker): builds
// the request and sends it.
static void
http_send_request(connection *c)
{
    auto *info = static_cast<http_info *>(c->info);
    bool proxied;
    const unsigned char *target = target_url(c, &proxied);
    set_receive_timeout(c);
    const unsigned char *data = target ? get_url_data(target) : nullptr;
    unsigned char *host = target ? url_host(target) : nullptr;
    if (!data || !host) {
        if (host)
            mem_free(host);
        http_fail(c, data ? ST_OUT_OF_MEMORY : ST_BAD_URL);
        return;
    }
    info->blacklist_bits = blacklist_flags(host);
    mem_free(host);
    info->http10 =
        (http_bugs.http10 || (info->blacklist_bits & BLACK_HTTP10)) ? 1 : 0;
    const unsigned char *post = post_data(target);

    text_buf r = {nullptr, 0, false};
    r.s = str_new(&r.len);
    r.failed = !r.s;
    if (post) {
        text_add(&r, "POST ");
        c->unrestartable = 2;
    } else {
        text_add(&r, "GET ");
    }
    if (proxied) {
        add_url_text(&r, target);
    } else {
        text_add(&r, "/");
        add_url_text(&r, data);
    }
    text_add(&r, info->http10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
    text_add(&r, "Host: ");
    if (!add_host_port(&r, target)) {
        if (r.s)
            mem_free(r.s);
        http_fail(c, ST_BAD_URL);
        return;
    }
    text_add(&r, "\r\n");
    text_add(&r, "User-Agent: ");
    add_user_agent(&r);
    text_add(&r, "\r\n");
    // The values as the usage text names them: 1 the previous URL, 2 the
    // URL asked for, 3 the fixed one.
    switch (http_referer) {
    case 1:
        if (c->referrer && *c->referrer && *c->referrer != POST_MARK) {
            text_add(&r, "Referer: ");
            add_url_text(&r, c->referrer);
            text_add(&r, "\r\n");
        }
        break;
    case 2:
        // The URL asked for, without its user and password.
        text_add(&r, "Referer: ");
        add_scheme(&r, target);
        text_add(&r, "://");
        add_host_port(&r, target);
        text_add(&r, "/");
        add_url_text(&r, data);
        text_add(&r, "\r\n");
        break;
    case 3:
        text_add(&r, "Referer: ");
        add_clean(&r, as_bytes(fake_referer));
        text_add(&r, "\r\n");
        break;
    default:
        break;
    }
    text_add(&r, "Accept: */*\r\n");
    if (!(info->blacklist_bits & BLACK_NO_CHARSET))
        text_add(&r, accept_charset_line());
    // A coded body can only be decoded from its start, so a resume asks
    // for the document as it is.
    if (!c->pos)
        text_add(&r, ACCEPT_ENCODING_LINE);
    if (!info->http10) {
        text_add(&r, proxied ? "Proxy-Connection: " : "Connection: ");
        text_add(&r, post && http_bugs.bug_post_no_keepalive
                         ? "close\r\n"
                         : "Keep-Alive\r\n");
    }
    cache_entry_rec *e = c->cache;
    if (!e && cache_lookup(c->url, &e))
        e = nullptr;
    if (e && !e->incomplete && e->head && e->last_modified &&
        c->cache_mode <= 2) {
        text_add(&r, "If-Modified-Since: ");
        add_clean(&r, e->last_modified);
        text_add(&r, "\r\n");
    }
    if (c->cache_mode >= 4)
        text_add(&r, "Pragma: no-cache\r\nCache-Control: no-cache\r\n");
    if (c->pos) {
        text_add(&r, "Range: bytes=");
        text_add_number(&r, c->pos);
        text_add(&r, "-\r\n");
    }
    const unsigned char *hex = post;
    if (post) {
        if (const char *lf = std::strchr(as_chars(post), '\n')) {
            text_add(&r, "Content-Type: ");
            for (const unsigned char *p = post; p < as_bytes(lf); p++)
                if (*p >= 32 && *p != 127)
                    text_add_bytes(&r, p, 1);
            text_add(&r, "\r\n");
            hex = as_bytes(lf + 1);
        }
        text_add(&r, "Content-Length: ");
        text_add_number(&r, static_cast<long>(std::strlen(as_chars(hex)) / 2));
        text_add(&r, "\r\n");
    }
    if (!r.failed && cookie_add_header(&r.s, &r.len, target) < 0)
        r.failed = true;
    if (unsigned char *a = auth_header_value(target, &info->auth_sent_id)) {
        text_add(&r, "Authorization: ");
        text_add(&r, as_chars(a));
        text_add(&r, "\r\n");
        mem_wipe(a, std::strlen(as_chars(a)));
        mem_free(a);
    }
    // The proxy's login goes to the proxy alone: inside a tunnel the
    // request is the server's.
    if (proxied)
        add_proxy_authorization(&r, c);
    text_add(&r, "\r\n");
    if (post)
        for (const unsigned char *p = hex; p[0] && p[1]; p += 2) {
            int hi = hex_digit(p[0]), lo = hex_digit(p[1]);
            unsigned char byte = static_cast<unsigned char>(
                (hi < 0 ? 0 : hi) << 4 | (lo < 0 ? 0 : lo));
            text_add_bytes(&r, &byte, 1);
        }
    if (!write_request(c, &r, http_request_sent))
        http_end(c, ST_OUT_OF_MEMORY);
}

void
http_handler(connection *c)
{
    set_receive_timeout(c);
    auto *info = mem_calloc<http_info>();
    if (!info) {
        http_fail(c, ST_OUT_OF_MEMORY);
        return;
    }
    if (c->info)
        mem_free(c->info);
    c->info = info;
    if (!keepalive_take(c)) {
        info->reused = 1;
        http_send_request(c);
        return;
    }
    int port = url_port(c->url);
    if (port < 0) {
        http_fail(c, ST_INTERNAL);
        return;
    }
    connect_to_host(c, port, &c->ctrl_sock, http_send_request);
}

void
https_handler(connection *c)
{
    // Without the TLS library no retry can succeed, so nothing is
    // connected.
    if (!tls_available()) {
        http_fail(c, ST_SSL_ERROR);
        return;
    }
    c->ssl = SSL_WANTED;
    http_handler(c);
}

static void http_send_connect(connection *c);

void
proxy_handler(connection *c)
{
    const unsigned char *target = get_url_data(c->url);
    if (!target || !starts_with_nocase(target, "https://")) {
        http_handler(c);
        return;
    }
    // An https URL: a tunnel through the proxy, on a connection of its own
    // (an idle socket to the proxy is not reused for it).
    if (!tls_available()) {
        http_fail(c, ST_SSL_ERROR);
        return;
    }
    set_receive_timeout(c);
    auto *info = mem_calloc<http_info>();
    if (!info) {
        http_fail(c, ST_OUT_OF_MEMORY);
        return;
    }
    if (c->info)
        mem_free(c->info);
    c->info = info;
    int port = url_port(c->url);
    if (port < 0) {
        http_fail(c, ST_INTERNAL);
        return;
    }
    connect_to_host(c, port, &c->ctrl_sock, http_send_connect);
}

static void http_connect_sent(connection *c);
static void http_connect_reply(connection *c, rx_buffer *b);

// The continuation of connect_to_host for a tunnel: asks the proxy to
// connect to the server.
static void
http_send_connect(connection *c)
{
    bool proxied;
    const unsigned char *target = target_url(c, &proxied);
    set_receive_timeout(c);
    int port = target ? url_port(target) : -1;
    text_buf r = {nullptr, 0, false};
    r.s = str_new(&r.len);
    r.failed = !r.s;
    // The server and port, once in the request line and once as the Host.
    for (int i = 0; i < 2; i++) {
        text_add(&r, i ? "\r\nHost: " : "CONNECT ");
        const unsigned char *host;
        int host_len;
        if (port < 0 ||
            url_split(target, nullptr, nullptr, nullptr, nullptr, nullptr,
                      &host, &host_len) ||
            !host_len) {
            if (r.s)
                mem_free(r.s);
            http_fail(c, ST_BAD_URL);
            return;
        }
        text_add_bytes(&r, host, host_len);
        text_add(&r, ":");
        text_add_number(&r, port);
        if (!i)
            text_add(&r, " HTTP/1.1");
    }
    text_add(&r, "\r\nUser-Agent: ");
    add_user_agent(&r);
    text_add(&r, "\r\n");
    add_proxy_authorization(&r, c);
    text_add(&r, "\r\n");
    if (!write_request(c, &r, http_connect_sent))
        http_fail(c, ST_OUT_OF_MEMORY);
}

// Starts reading an answer on the control socket into a new buffer, with
// `next` as the continuation; `until_close` lets the peer's close end it.
static void
read_answer(connection *c, bool until_close,
            void (*next)(connection *, rx_buffer *))
{
    set_receive_timeout(c);
    rx_buffer *b = rx_buffer_new(c);
    if (!b)
        return;
    if (until_close)
        b->close_mode = 1;
    socket_read(c, c->ctrl_sock, b, next);
}

// Continuation of socket_write: the CONNECT request is out.
static void
http_connect_sent(connection *c)
{
    read_answer(c, false, http_connect_reply);
}

// Continuation of socket_read while the proxy's answer to CONNECT comes:
// a 2xx opens the tunnel, in which TLS starts with the server itself.
// Anything the proxy says otherwise is not shown: under the https URL it
// would pass for the server's page.
static void
http_connect_reply(connection *c, rx_buffer *b)
{
    auto *info = static_cast<http_info *>(c->info);
    set_receive_timeout(c);
    int end = http_header_end(rx_data(b), b->length, &info->head_scanned);
    if (end == 0) {
        socket_read(c, b->socket, b, http_connect_reply);
        return;
    }
    int version;
    int code = end < 0 ? -1 : http_status_code(rx_data(b), &version);
    if (code < 0 || (code >= 200 && code < 300 && b->length > end)) {
        // Bytes after the answer would be taken for the server's.
        http_fail(c, ST_HTTP_BAD_RESPONSE);
        return;
    }
    if (code == 407) {
        unsigned char *head = mem_dup(rx_data(b), end);
        if (!head) {
            http_fail(c, ST_OUT_OF_MEMORY);
            return;
        }
        unsigned char *realm = auth_proxy_basic_realm(head);
        mem_free(head);
        proxy_auth_refused(c, realm);
        return;
    }
    if (code < 200 || code >= 300) {
        set_connection_state(c, ST_HTTP_BAD_RESPONSE);
        c->error_detail = "the proxy refused the tunnel";
        conn_abort(c);
        return;
    }
    kill_buffer_data(b, end);
    info->head_scanned = 0;
    connect_tls(c, &c->ctrl_sock, http_send_request);
}

static void http_parse_response_head(connection *c, rx_buffer *b);
static void http_body_data(connection *c, rx_buffer *b);

// Protocol timer set by http_parse_response_head while a header it has
// begun to read has not ended.
static void
http_header_too_slow(connection *c)
{
    http_fail(c, ST_HTTP_BAD_RESPONSE);
}

// Continuation of socket_write: the request is out, the answer is read.
static void
http_request_sent(connection *c)
{
    read_answer(c, true, http_parse_response_head);
}

// Server software that cannot talk HTTP/1.1.
static bool
is_broken_server(const unsigned char *head)
{
    static constexpr const char *names[] = {"mod_czech/3.1.0", "Purveyor",
                                            "Netscape-Enterprise"};
    unsigned char *server = header_value(head, "Server");
    if (!server)
        return false;
    bool broken = false;
    for (const char *name : names)
        if (std::strstr(as_chars(server), name))
            broken = true;
    mem_free(server);
    return broken;
}

static void
replace_text(unsigned char **field, unsigned char *value)
{
    if (*field)
        mem_free(*field);
    *field = value;
}

// A body in gzip or deflate gets a decoder, so that the entry holds the
// document itself. False when the connection has ended.
static bool
start_decoding(connection *c, const unsigned char *head)
{
    unsigned char *value = header_value(head, "Content-Encoding");
    int coding = content_coding(value);
    if (value)
        mem_free(value);
    // A coding we did not ask for (or none) is stored as it comes.
    if (coding != CODING_GZIP && coding != CODING_DEFLATE)
        return true;
    if (c->pos) {
        // The rest of a coded body cannot be decoded without its start:
        // the document comes again, whole.
        cache_clear_entry(c->cache);
        c->pos = 0;
        set_connection_state(c, ST_DATA_MODIFIED);
        conn_retry(c);
        return false;
    }
    c->decoder = decoder_new(coding);
    if (!c->decoder) {
        http_fail(c, ST_OUT_OF_MEMORY);
        return false;
    }
    // The length the server gave is the coded one.
    c->expected_length = -1;
    return true;
}

// A 401 with a Basic challenge for a realm whose credentials the store has
// (and this request did not send) is asked once more with them. True when
// the connection has gone to that retry.
static bool
ask_again_with_credentials(connection *c, const unsigned char *target,
                           const unsigned char *head)
{
    auto *info = static_cast<http_info *>(c->info);
    // A POST is not sent twice.
    if (c->auth_retried || c->unrestartable >= 2)
        return false;
    unsigned char *realm = auth_basic_realm(head);
    if (!realm)
        return false;
    bool again = auth_retry_with_stored(target, realm, info->auth_sent_id);
    mem_free(realm);
    if (!again)
        return false;
    c->auth_retried = 1;
    // The retry is the same request with its credentials: no try is spent.
    c->tries--;
    set_connection_state(c, ST_RESTART);
    conn_retry(c);
    return true;
}

// Continuation of socket_read while the response header arrives: parses
// it into the cache entry and goes on with the body.
static void
http_parse_response_head(connection *c, rx_buffer *b)
{
    auto *info = static_cast<http_info *>(c->info);
    int wait_state =
        c->state == ST_PROCESSING ? ST_PROCESSING : ST_GETTING_HEADERS;
    set_receive_timeout(c);
    bool proxied;
    const unsigned char *target = target_url(c, &proxied);
    if (b->close_mode == 2) {
        // An idle socket that the server closed meanwhile is nothing the
        // server must be blamed for, and costs no try.
        if (info->reused) {
            c->tries--;
        } else if (!c->tries) {
            unsigned char *host = url_host(target);
            if (!host) {
                http_fail(c, ST_OUT_OF_MEMORY);
                return;
            }
            // Some servers drop the connection on a long Accept-Charset
            // line: the first failure toggles it for the host.
            if (blacklist_flags(host) & BLACK_NO_CHARSET) {
                blacklist_del(host, BLACK_NO_CHARSET);
            } else {
                blacklist_add(host, BLACK_NO_CHARSET);
                c->tries--;
            }
            mem_free(host);
        }
        set_connection_state(c, ST_READ_ERROR);
        conn_retry(c);
        return;
    }
    b->close_mode = 0;
    int end, code;
    unsigned char *head = nullptr;
    for (;;) {
        end = http_header_end(rx_data(b), b->length, &info->head_scanned);
        if (end < 0) {
            http_fail(c, ST_HTTP_BAD_RESPONSE);
            return;
        }
        if (end == 0) {
            // The clock starts with the header's first byte: a server may
            // think as long as the receive time-out allows before it
            // answers, also after an interim answer.
            if (b->length > 0 && c->protocol_timer < 0)
                set_protocol_timer(c, HTTP_HEADER_TIME_MS,
                                   http_header_too_slow);
            socket_read(c, b->socket, b, http_parse_response_head);
            set_connection_state(c, wait_state);
            return;
        }
        // An interim answer ends here too: the real one has a time of its
        // own.
        clear_protocol_timer(c);
        code = http_status_code(rx_data(b), &info->version);
        if (code < 0 || code == 101) {
            http_fail(c, ST_HTTP_BAD_RESPONSE);
            return;
        }
        head = mem_dup(rx_data(b), end);
        if (!head) {
            http_fail(c, ST_OUT_OF_MEMORY);
            return;
        }
        if (http_bugs.allow_blacklist && !info->http10 &&
            is_broken_server(head)) {
            mem_free(head);
            unsigned char *host = url_host(target);
            if (!host) {
                http_fail(c, ST_OUT_OF_MEMORY);
                return;
            }
            blacklist_add(host, BLACK_HTTP10);
            mem_free(host);
            set_connection_state(c, ST_RESTART);
            conn_retry(c);
            return;
        }
        // The proxy's own answer sets nothing for the server.
        bool from_server = !(proxied && code == 407);
        const unsigned char *cont = nullptr;
        while (unsigned char *v = from_server
                                      ? header_value(head, "Set-Cookie", &cont)
                                      : nullptr) {
            cookie_store_header(target, v);
            mem_free(v);
        }
        if (code != 100)
            break;
        // An interim answer: the real one follows.
        mem_free(head);
        kill_buffer_data(b, end);
        info->head_scanned = 0;
        wait_state = ST_PROCESSING;
        int id = c->id;
        set_connection_state(c, ST_PROCESSING);
        if (!connection_alive(c, id))
            return;
    }
    if (code < 200) {
        mem_free(head);
        http_fail(c, ST_HTTP_BAD_RESPONSE);
        return;
    }
    if (code == 407 && proxied) {
        unsigned char *realm = auth_proxy_basic_realm(head);
        mem_free(head);
        proxy_auth_refused(c, realm);
        return;
    }
    if (code == 401 && ask_again_with_credentials(c, target, head)) {
        mem_free(head);
        return;
    }
    // Credentials the URL names, which the server took, serve the later
    // requests to it.
    if (code != 401 && auth_store_url_credentials(target) < 0) {
        mem_free(head);
        http_fail(c, ST_OUT_OF_MEMORY);
        return;
    }
    info->close = http_server_closes(head, info->version);
    // Bytes after a body-less answer belong to nothing we asked for.
    if ((code == 304 || code == 204) && b->length > end)
        info->close = 1;
    if (code == 304) {
        // The entry the request revalidated stays as it is; the requester
        // gets it.
        mem_free(head);
        info->not_modified = 1;
        cache_entry_rec *kept = c->cache;
        if (!kept && !cache_lookup(c->url, &kept))
            c->cache = kept;
        http_end(c, ST_OK);
        return;
    }
    cache_entry_rec *e;
    if (cache_get_or_create(c->url, &e)) {
        mem_free(head);
        http_fail(c, ST_OUT_OF_MEMORY);
        return;
    }
    replace_text(&e->head, head);
    if (has_tls_session(c))
        replace_text(&e->cipher_text, tls_cipher_text(c->ssl));
    // A redirect recorded by an earlier answer does not outlive it.
    replace_text(&e->redirect, nullptr);
    e->redirect_as_get = 0;
    c->cache = e;
    if (code == 204) {
        // The answer is the whole document, and it is empty: what an
        // earlier, broken-off transfer left in the entry is not part of it.
        c->pos = 0;
        http_end(c, ST_OK);
        return;
    }
    // 307 and 308 are the redirects that keep the method: a server that
    // sends one means the page is elsewhere, and its (usually empty) body
    // is no page.
    if (code == 301 || code == 302 || code == 303 || code == 307 ||
        code == 308) {
        e->redirect = header_value(head, "Location");
        e->redirect_as_get = code == 303;
    }
    kill_buffer_data(b, end);

    std::int64_t requested = c->pos;
    std::int64_t start = http_range_start(head, 0);
    if (start < 0 || start > requested) {
        http_fail(c, ST_HTTP_BAD_RESPONSE);
        return;
    }
    c->pos = start;
    if (requested && !c->pos && !c->unrestartable)
        c->unrestartable = 1;
    http_framing framing;
    if (http_read_framing(head, info->version, c->pos, info->close, &framing)) {
        http_fail(c, ST_HTTP_BAD_RESPONSE);
        return;
    }
    // Of this answer: a retry's answer may not say what an earlier one did.
    c->expected_length = framing.expected_length;
    info->close = framing.close;
    info->body = http_body_start(&framing);
    unsigned char *ranges = header_value(head, "Accept-Ranges");
    if (((ranges && !strcasecmp(as_chars(ranges), "none")) ||
         (!ranges && !c->pos)) &&
        !c->unrestartable)
        c->unrestartable = 1;
    if (ranges)
        mem_free(ranges);
    if (unsigned char *lm = header_value(head, "Last-Modified")) {
        if (e->last_modified &&
            strcasecmp(as_chars(e->last_modified), as_chars(lm))) {
            // The document has changed: what the entry holds is of an
            // older version.
            cache_clear_entry(e);
            if (c->pos) {
                mem_free(lm);
                c->pos = 0;
                set_connection_state(c, ST_DATA_MODIFIED);
                conn_retry(c);
                return;
            }
            e->last_modified = lm;
        } else if (!e->last_modified) {
            e->last_modified = lm;
        } else {
            mem_free(lm);
        }
    }
    if (!e->last_modified)
        e->last_modified = header_value(head, "Date");
    if (!start_decoding(c, head))
        return;
    if (framing.close_ends_body)
        b->close_mode = 1;
    http_body_data(c, b);
}

// Stores n bytes of the document at the connection's position: 1 stored,
// 0 when memory ran out.
static int
store_document(connection *c, const unsigned char *bytes, int n)
{
    if (c->pos > INT64_MAX - n)
        return 0;
    int r = cache_add_data(c->cache, c->pos, bytes, n);
    if (r < 0)
        return 0;
    // Progress earns the connection its tries back.
    if (r > 0)
        c->tries = 0;
    c->pos += n;
    return 1;
}

// The decoder's output goes into the entry.
static bool
store_decoded(void *data, const unsigned char *bytes, int n)
{
    return store_document(static_cast<connection *>(data), bytes, n);
}

// Stores n body bytes at the connection's position; false when the
// connection has ended.
static bool
store_body(connection *c, const unsigned char *bytes, int n)
{
    if (n <= 0)
        return true;
    if (c->decoder) {
        c->received += n;
        int r = decoder_feed(c->decoder, bytes, n, store_decoded, c);
        if (r == DECODE_BAD || r == DECODE_NOMEM) {
            // What was decoded stays in the entry, for the reader to see.
            http_fail(c, r == DECODE_BAD ? ST_HTTP_BAD_RESPONSE
                                         : ST_OUT_OF_MEMORY);
            return false;
        }
        return true;
    }
    if (!store_document(c, bytes, n)) {
        http_fail(c, ST_OUT_OF_MEMORY);
        return false;
    }
    c->received += n;
    return true;
}

// The body has all come: a coded one must have come to the end of its
// coded data, or it was cut off (and what it held is kept).
static void
http_end_body(connection *c)
{
    if (c->decoder && !decoder_finished(c->decoder)) {
        http_fail(c, ST_HTTP_BAD_RESPONSE);
        return;
    }
    http_end(c, ST_OK);
}

// Continuation of socket_read while the body arrives. The bytes used are
// removed from the buffer once, at the end: removing each chunk's line as
// it is read would move the rest of the buffer every time.
static void
http_body_data(connection *c, rx_buffer *b)
{
    auto *info = static_cast<http_info *>(c->info);
    set_receive_timeout(c);
    if (b->close_mode == 2) {
        // The close ends a body delimited by it; one that said how long it
        // is, or is chunked, has been cut off.
        if (info->body.length != -1 ||
            (c->expected_length >= 0 && c->pos < c->expected_length)) {
            set_connection_state(c, ST_READ_ERROR);
            conn_retry(c);
            return;
        }
        http_end_body(c);
        return;
    }
    int used = 0;
    for (;;) {
        int skip, data;
        int r = http_body_step(&info->body, rx_data(b) + used, b->length - used,
                               &skip, &data);
        if (r == HTTP_BODY_BAD) {
            http_fail(c, ST_HTTP_BAD_RESPONSE);
            return;
        }
        used += skip;
        if (!store_body(c, rx_data(b) + used, data))
            return;
        used += data;
        if (r == HTTP_BODY_END) {
            // The server sent more than the body: its socket cannot be
            // trusted with another request.
            if (used < b->length)
                info->close = 1;
            http_end_body(c);
            return;
        }
        if (r == HTTP_BODY_MORE)
            break;
    }
    if (used)
        kill_buffer_data(b, used);
    socket_read(c, b->socket, b, http_body_data);
    set_connection_state(c, ST_TRANSFERRING);
}
