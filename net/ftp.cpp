// net/ftp.cpp: the FTP client: the command block, the replies on the
// control connection, the data connection and the listing page.
#include "net/ftp.h"

#include "config/default.h"
#include "core/select.h"
#include "net/cache.h"
#include "net/connect.h"
#include "net/decode.h"
#include "net/sched.h"
#include "net/url.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

// The connection's record while a request runs.
struct ftp_info {
    int pending;       // Replies still expected for the command block.
    int command_count; // Replies the block produces.
    int dir;           // A directory listing.
    int restart_sent;  // The block asks for REST.
    // 0 while both connections run; 1 the control connection has announced
    // the end; 2 the data connection has ended first.
    int data_state;
    int data_connected; // The server has connected to the data socket.
    int name_column;    // Where names start in the listing; 0 unknown.
    int buf_len;        // Listing bytes in `buffer`.
    unsigned char buffer[FTP_BUFFER_SIZE];
    int reused;              // The control socket came from the idle list.
    sockaddr_storage server; // The control connection's peer.
    int coding_checked;      // A file's first bytes were looked at for gzip.
    int setup;               // SETUP_*: where the passive setup stands.
};

// The steps of setting up the data connection in passive mode, each
// waiting for the reply it is named after.
enum : int {
    SETUP_DONE = 0, // Active mode, or the data connection is up.
    SETUP_TYPE,
    SETUP_EPSV,
    SETUP_PASV,
    SETUP_PORT, // Passive failed: the server connects to us after all.
};

static_assert(std::is_trivially_copyable_v<ftp_info>);

inline constexpr int FTP_KEEPALIVE_MS = 600000;
// A reply that has not ended by then is not going to: such a server is
// refused instead of filling memory.
inline constexpr int FTP_MAX_REPLY = 1048576;

static void
ftp_fail(connection *c, int state)
{
    set_connection_state(c, state);
    conn_abort(c);
}

static void
ftp_retry(connection *c, int state)
{
    set_connection_state(c, state);
    conn_retry(c);
}

static bool
is_digit(unsigned char b)
{
    return b >= '0' && b <= '9';
}

static bool
is_blank(unsigned char b)
{
    return b == ' ' || b == '\t' || b == '\n' || b == '\f' || b == '\r';
}

// Reading the replies.

// The offset after the line feed of the line starting at `at`, or 0 when
// the line has not ended within len bytes.
static int
line_end(const unsigned char *p, int at, int len)
{
    const void *lf =
        std::memchr(p + at, '\n', static_cast<std::size_t>(len - at));
    return lf ? static_cast<int>(static_cast<const unsigned char *>(lf) - p) + 1
              : 0;
}

int
ftp_response(connection *c, rx_buffer *b, int mode)
{
    set_receive_timeout(c);
    for (;;) {
        const unsigned char *p = rx_data(b);
        int len = b->length;
        int end = line_end(p, 0, len);
        if (!end)
            return len > FTP_MAX_REPLY ? -1 : 0;
        // Exactly three digits, the first not 0; the line feed comes
        // after them, so p[3] is there.
        if (end < 4 || p[0] < '1' || p[0] > '9' || !is_digit(p[1]) ||
            !is_digit(p[2]) || is_digit(p[3]))
            return -1;
        int code = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
        int reply_end = end;
        if (p[3] == '-') {
            // Several lines, up to the first that starts with the same
            // code and a space.
            for (int at = end;;) {
                int next = line_end(p, at, len);
                if (!next)
                    return len > FTP_MAX_REPLY ? -1 : 0;
                if (next - at > 4 && !std::memcmp(p + at, p, 3) &&
                    p[at + 3] == ' ') {
                    reply_end = next;
                    break;
                }
                at = next;
            }
        }
        if (mode == 0 && code < 200) {
            kill_buffer_data(b, reply_end);
            continue;
        }
        if (mode != 2)
            kill_buffer_data(b, reply_end);
        return code;
    }
}

// The size a preliminary reply announces in its first line, as in
// "150 Opening BINARY mode data connection for f (1234 bytes).": the
// number after the last "(" when spaces and the word "byte" follow it;
// -1 when there is none, or it is 0 or too large to be true.
static std::int64_t
announced_size(const unsigned char *p, int len)
{
    int end = line_end(p, 0, len);
    if (!end)
        return -1;
    int open = -1;
    for (int i = 0; i < end; i++)
        if (p[i] == '(')
            open = i;
    if (open < 0)
        return -1;
    int i = open + 1;
    std::int64_t n = 0;
    int digits = 0;
    for (; i < end && is_digit(p[i]); i++, digits++) {
        if (n > (INT64_MAX / 16 - 9) / 10)
            return -1;
        n = n * 10 + (p[i] - '0');
    }
    if (!digits || n == 0)
        return -1;
    while (i < end && p[i] == ' ')
        i++;
    if (end - i < 4 ||
        strncasecmp(reinterpret_cast<const char *>(p + i), "byte", 4))
        return -1;
    return n;
}

// The listing page.

static bool
is_plain_byte(unsigned char b)
{
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || is_digit(b) ||
           b == ' ' || b == '-' || b == '.' || b == ':' || b == ';' || b == '_';
}

static void
add_escaped(text_buf *t, const unsigned char *text, int count)
{
    for (int i = 0; i < count && !t->failed; i++) {
        int from = i;
        while (i < count && is_plain_byte(text[i]))
            i++;
        text_add_bytes(t, text + from, i - from);
        if (i == count)
            break;
        char ref[8] = "&#";
        format_decimal(ref + 2, 4, text[i]);
        std::strcat(ref, ";");
        text_add(t, ref);
    }
}

void
html_escape_ftp(unsigned char **s, int *len, const unsigned char *text,
                int count)
{
    text_buf t = {*s, *len, false};
    add_escaped(&t, text, count);
    *s = t.s;
    *len = t.len;
}

static unsigned char
lower(unsigned char b)
{
    return b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b + 32) : b;
}

// Where " -> " (a symbolic link's arrow) starts at or after `from`; -1
// when it does not.
static int
find_arrow(const unsigned char *line, int from, int len)
{
    for (int i = from; i + 4 <= len; i++)
        if (!std::memcmp(line + i, " -> ", 4))
            return i;
    return -1;
}

// The fields of a line, split at blanks: start and end of each.
struct line_fields {
    int count;
    int start[16];
    int end[16];
};

static void
split_fields(const unsigned char *line, int len, line_fields *f)
{
    f->count = 0;
    int i = 0;
    while (f->count < 16) {
        while (i < len && is_blank(line[i]))
            i++;
        if (i == len)
            break;
        f->start[f->count] = i;
        while (i < len && !is_blank(line[i]))
            i++;
        f->end[f->count++] = i;
    }
}

static bool
field_is_month(const unsigned char *line, const line_fields &f, int k)
{
    static constexpr const char *months[] = {"jan", "feb", "mar", "apr",
                                             "may", "jun", "jul", "aug",
                                             "sep", "oct", "nov", "dec"};
    if (f.end[k] - f.start[k] != 3)
        return false;
    const unsigned char *w = line + f.start[k];
    for (const char *m : months)
        if (lower(w[0]) == m[0] && lower(w[1]) == m[1] && lower(w[2]) == m[2])
            return true;
    return false;
}

// Whether field k is made of digits and the bytes of `extra`, with
// between min and max bytes.
static bool
field_is_number(const unsigned char *line, const line_fields &f, int k, int min,
                int max, unsigned char extra)
{
    int n = f.end[k] - f.start[k];
    if (n < min || n > max)
        return false;
    for (int i = f.start[k]; i < f.end[k]; i++)
        if (!is_digit(line[i]) && line[i] != extra)
            return false;
    return true;
}

// The start of the name in a line of the Unix "ls -l" form ("drwxr-xr-x 2
// u g 4096 Dec 22 05:47 name"): the field after the month, the day and
// the time or year. A name with spaces is found whole this way, where the
// last word would be only its end. -1 for a line of another form.
static int
unix_name_start(const unsigned char *line, int len)
{
    if (!len || !line[0] || !std::strchr("-dlbcps", line[0]))
        return -1;
    line_fields f;
    split_fields(line, len, &f);
    for (int k = 3; k + 3 < f.count; k++)
        if (field_is_month(line, f, k) &&
            field_is_number(line, f, k + 1, 1, 2, 0) &&
            field_is_number(line, f, k + 2, 4, 5, ':'))
            return f.start[k + 3];
    return -1;
}

// The start of the last word before `end`, or -1 when there is none.
static int
last_word_start(const unsigned char *line, int end)
{
    while (end > 0 && is_blank(line[end - 1]))
        end--;
    if (!end)
        return -1;
    while (end > 0 && !is_blank(line[end - 1]))
        end--;
    return end;
}

// Where the name of the entry on this line starts (and the column it
// teaches), or -1 for a line that is plain text.
static int
entry_name_start(const unsigned char *line, int len, int *name_column)
{
    int nc = *name_column;
    if (nc > 0 && nc < len && is_blank(line[nc - 1]) && !is_blank(line[nc]))
        return nc;
    if (len > 5 &&
        !strncasecmp(reinterpret_cast<const char *>(line), "total", 5))
        return -1;
    int start = unix_name_start(line, len);
    if (start < 0) {
        int arrow = find_arrow(line, 0, len);
        start = last_word_start(line, arrow >= 0 ? arrow : len);
    }
    if (start >= 0)
        *name_column = start;
    return start;
}

// One listing line as one line of the page; false when memory ran out.
static bool
convert_line(cache_entry_rec *e, std::int64_t *pos, int *name_column,
             const unsigned char *line, int len, int *fresh)
{
    text_buf t = {nullptr, 0, false};
    t.s = str_new(&t.len);
    if (!t.s)
        return false;
    int start = entry_name_start(line, len, name_column);
    int end = -1;
    if (start >= 0) {
        end = find_arrow(line, start, len);
        if (end < 0)
            end = len;
    }
    if (start < 0 || end == start) {
        add_escaped(&t, line, len);
    } else {
        const unsigned char *name = line + start;
        int name_len = end - start;
        add_escaped(&t, line, start);
        text_add(&t, "<a href=\"");
        // A name with a colon would read as a URL of another scheme.
        if (std::memchr(name, ':', static_cast<std::size_t>(name_len)))
            text_add(&t, "./");
        add_escaped(&t, name, name_len);
        if (line[0] == 'd')
            text_add(&t, "/");
        text_add(&t, "\">");
        add_escaped(&t, name, name_len);
        text_add(&t, "</a>");
        add_escaped(&t, line + end, len - end);
    }
    text_add(&t, "\n");
    bool ok = !t.failed && *pos <= INT64_MAX - t.len;
    if (ok) {
        int r = cache_add_data(e, *pos, t.s, t.len);
        if (r < 0)
            ok = false;
        else {
            if (r > 0 && fresh)
                *fresh = 1;
            *pos += t.len;
        }
    }
    mem_free(t.s);
    return ok;
}

int
ftp_listing_to_html(cache_entry_rec *e, std::int64_t *pos, int *name_column,
                    const unsigned char *data, int length, bool last,
                    int *fresh)
{
    int done = 0;
    while (done < length) {
        const unsigned char *line = data + done;
        int rest = length - done;
        int line_len, used;
        if (const void *lf =
                std::memchr(line, '\n', static_cast<std::size_t>(rest))) {
            line_len =
                static_cast<int>(static_cast<const unsigned char *>(lf) - line);
            used = line_len + 1;
        } else if (last || (done == 0 && rest >= FTP_BUFFER_SIZE)) {
            // The end of the data, or a line longer than the buffer can
            // hold: it cannot wait for its line feed.
            line_len = rest;
            used = rest;
        } else {
            break;
        }
        if (line_len && line[line_len - 1] == '\r')
            line_len--;
        if (!convert_line(e, pos, name_column, line, line_len, fresh))
            return -1;
        done += used;
    }
    return done;
}

// The request.

// The URL's path: its data part, which url_split ends before the POST
// data.
static bool
url_path(const unsigned char *url, const unsigned char **path, int *len)
{
    return !url_split(url, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr, nullptr, nullptr, path, len);
}

// Whether a path names a gzip file, which is shown decoded.
static bool
is_gzip_name(const unsigned char *path, int len)
{
    return len >= 3 && !strncasecmp(as_chars(path + len - 3), ".gz", 3);
}

// A line break inside a command would end it and start another one.
static bool
has_line_break(const unsigned char *p, int len)
{
    for (int i = 0; i < len; i++)
        if (p[i] == '\r' || p[i] == '\n')
            return true;
    return false;
}

// Both the data connection and the final reply have ended well. The data
// handler made the entry before it read anything, so it is there.
static void
ftp_end(connection *c)
{
    // A gzip file that stops before its end is cut off or corrupt; what
    // it held so far stays.
    if (c->decoder && !decoder_finished(c->decoder)) {
        ftp_fail(c, ST_FTP_FILE_ERROR);
        return;
    }
    set_connection_state(c, ST_OK);
    cache_finish(c->cache, c->pos);
    // Replies beyond those asked for leave the server in a state nobody
    // knows: such a connection is not used again.
    auto *b = static_cast<rx_buffer *>(c->buffer);
    if ((b && b->length) || c->ctrl_sock < 0) {
        conn_abort(c);
        return;
    }
    keepalive_put(c, FTP_KEEPALIVE_MS);
}

static void ftp_login_sent(connection *c);
static void ftp_block_sent(connection *c);

// The command that names the listening data socket to the server, without
// its line end: PORT with the six numbers for IPv4, EPRT for IPv6 (which
// PORT cannot say).
static void
add_port_command(text_buf *t, const sockaddr_storage *a)
{
    if (a->ss_family == AF_INET6) {
        const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(a);
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
        text_add(t, "EPRT |2|");
        text_add(t, text);
        text_add(t, "|");
        text_add_number(t, ntohs(sin6->sin6_port));
        text_add(t, "|");
        return;
    }
    const auto *sin = reinterpret_cast<const sockaddr_in *>(a);
    unsigned char bytes[6];
    std::memcpy(bytes, &sin->sin_addr.s_addr, 4);
    std::memcpy(bytes + 4, &sin->sin_port, 2);
    text_add(t, "PORT ");
    for (int i = 0; i < 6; i++) {
        if (i)
            text_add(t, ",");
        text_add_number(t, bytes[i]);
    }
}

// The commands that fetch the document, after TYPE and the data socket's
// command: CWD and LIST for a listing, REST (when resuming) and RETR for a
// file. Sets what the replies to the whole block are.
static void
add_transfer_commands(text_buf *t, connection *c, ftp_info *info,
                      const unsigned char *path, int path_len)
{
    if (info->dir) {
        text_add(t, "CWD /");
        text_add_bytes(t, path, path_len);
        text_add(t, "\r\nLIST\r\n");
        info->pending = 4;
        // A listing is always made whole.
        c->pos = 0;
    } else {
        info->pending = 3;
        // A file stored decoded cannot go on where its decoded bytes end.
        if (is_gzip_name(path, path_len))
            c->pos = 0;
        if (c->pos) {
            text_add(t, "REST ");
            text_add_number(t, c->pos);
            text_add(t, "\r\n");
            info->restart_sent = 1;
            info->pending++;
        }
        text_add(t, "RETR /");
        text_add_bytes(t, path, path_len);
        text_add(t, "\r\n");
    }
    info->command_count = info->pending;
}

// Sends a text built in t on the control connection, then reads on with
// `next`; a text that could not be built ends the connection.
static void
send_block(connection *c, text_buf *t, conn_step_fn next)
{
    if (t->failed) {
        if (t->s)
            mem_free(t->s);
        ftp_fail(c, ST_OUT_OF_MEMORY);
        return;
    }
    int id = c->id;
    socket_write(c, c->ctrl_sock, t->s, t->len, next);
    mem_free(t->s);
    if (connection_alive(c, id) && c->state != ST_REQUEST_SENT)
        set_connection_state(c, ST_REQUEST_SENT);
}

// Builds the command block (after the login, when one is needed) and
// sends it on the control connection. In active mode the block holds
// every command of the request; in passive mode it ends with EPSV, and
// the rest follows once the data connection is up.
static void
ftp_send_commands(connection *c, bool login)
{
    auto *info = mem_calloc<ftp_info>();
    if (!info) {
        ftp_fail(c, ST_OUT_OF_MEMORY);
        return;
    }
    if (c->info)
        mem_free(c->info);
    c->info = info;
    info->reused = !login;

    socklen_t peer_len = sizeof info->server;
    if (getpeername(c->ctrl_sock, reinterpret_cast<sockaddr *>(&info->server),
                    &peer_len) ||
        (info->server.ss_family != AF_INET &&
         info->server.ss_family != AF_INET6)) {
        // An idle socket the server has dropped costs no try.
        if (!login)
            c->tries--;
        ftp_retry(c, errno_state(errno, ST_SOCKET_STATE));
        return;
    }
    bool passive = ftp_options.passive;
    sockaddr_storage listening;
    if (!passive &&
        get_data_listen_socket(c, c->ctrl_sock, &c->data_sock, &listening))
        return;

    const unsigned char *path;
    int path_len;
    const unsigned char *user, *password;
    int user_len, password_len;
    if (url_split(c->url, nullptr, &user, &user_len, &password, &password_len,
                  nullptr, nullptr, nullptr, nullptr, &path, &path_len)) {
        ftp_fail(c, ST_INTERNAL);
        return;
    }
    if (has_line_break(path, path_len) || has_line_break(user, user_len) ||
        has_line_break(password, password_len)) {
        ftp_fail(c, ST_BAD_URL);
        return;
    }

    text_buf t = {nullptr, 0, false};
    t.s = str_new(&t.len);
    t.failed = !t.s;
    if (login) {
        text_add(&t, "USER ");
        if (user && user_len)
            text_add_bytes(&t, user, user_len);
        else
            text_add(&t, "anonymous");
        text_add(&t, "\r\nPASS ");
        if (password) {
            text_add_bytes(&t, password, password_len);
        } else {
            // The option may hold anything; control bytes stay out of the
            // command.
            for (const char *p = ftp_options.anonymous_password; *p; p++)
                if (static_cast<unsigned char>(*p) >= 32 && *p != 127)
                    text_add_bytes(&t, p, 1);
        }
        text_add(&t, "\r\n");
    }
    info->dir = !path_len || path[path_len - 1] == '/';
    text_add(&t, info->dir ? "TYPE A\r\n" : "TYPE I\r\n");
    if (passive) {
        text_add(&t, "EPSV\r\n");
        info->setup = SETUP_TYPE;
        info->pending = info->command_count = 2;
    } else {
        add_port_command(&t, &listening);
        text_add(&t, "\r\n");
        add_transfer_commands(&t, c, info, path, path_len);
    }
    send_block(c, &t, login ? ftp_login_sent : ftp_block_sent);
}

// The continuation of connect_to_host: a new control connection, so the
// block starts with the login.
static void
ftp_connected(connection *c)
{
    set_receive_timeout(c);
    ftp_send_commands(c, true);
}

void
ftp_handler(connection *c)
{
    set_receive_timeout(c);
    if (!keepalive_take(c)) {
        ftp_send_commands(c, false);
        return;
    }
    int port = url_port(c->url);
    if (port <= 0) {
        ftp_fail(c, ST_INTERNAL);
        return;
    }
    connect_to_host(c, port, &c->ctrl_sock, ftp_connected);
}

static void ftp_got_greeting(connection *c, rx_buffer *b);
static void ftp_got_command_reply(connection *c, rx_buffer *b);

// Starts reading the control replies after the block went out.
static void
start_reading(connection *c, rx_step_fn step)
{
    set_receive_timeout(c);
    rx_buffer *b = rx_buffer_new(c);
    if (!b)
        return;
    // The server closing the control connection is told to the steps,
    // which know what it means at their point.
    b->close_mode = 1;
    socket_read(c, c->ctrl_sock, b, step);
}

// Continuation of socket_write for a block with the login.
static void
ftp_login_sent(connection *c)
{
    start_reading(c, ftp_got_greeting);
}

// Continuation of socket_write for a block sent on an idle socket.
static void
ftp_block_sent(connection *c)
{
    start_reading(c, ftp_got_command_reply);
}

// A reply has not all come: reads on, with `state` shown meanwhile (0
// keeps the current one). A server that has closed the connection ends
// this try.
static void
wait_reply(connection *c, rx_buffer *b, rx_step_fn step, int state)
{
    auto *info = static_cast<ftp_info *>(c->info);
    if (b->close_mode == 2) {
        // An idle socket that the server closed before answering anything
        // costs no try.
        if (info->reused && info->pending == info->command_count)
            c->tries--;
        ftp_retry(c, ST_READ_ERROR);
        return;
    }
    socket_read(c, c->ctrl_sock, b, step);
    if (state && c->state != state)
        set_connection_state(c, state);
}

// The code of the reply that has come to a step, or 0 when there is none
// yet (the step then waits for it again, showing `state` unless that is 0)
// or when it was malformed (the connection has then ended). After 0 the
// step touches nothing.
static int
reply_code(connection *c, rx_buffer *b, rx_step_fn step, int state)
{
    int code = ftp_response(c, b, 0);
    if (code == 0)
        wait_reply(c, b, step, state);
    else if (code < 0)
        ftp_fail(c, ST_FTP_BAD_RESPONSE);
    return code > 0 ? code : 0;
}

static void ftp_got_user_reply(connection *c, rx_buffer *b);
static void ftp_got_pass_reply(connection *c, rx_buffer *b);
static void ftp_got_any_pass_reply(connection *c, rx_buffer *b);
static void ftp_got_final_reply(connection *c, rx_buffer *b);

// Continuation of socket_read until the server's greeting has come.
static void
ftp_got_greeting(connection *c, rx_buffer *b)
{
    int code = reply_code(c, b, ftp_got_greeting, 0);
    if (!code)
        return;
    if (code >= 400) {
        ftp_retry(c, ST_FTP_UNAVAILABLE);
        return;
    }
    ftp_got_user_reply(c, b);
}

// The reply to USER: called after the greeting, and as the continuation
// of socket_read until it has come.
static void
ftp_got_user_reply(connection *c, rx_buffer *b)
{
    int code = reply_code(c, b, ftp_got_user_reply, 0);
    if (!code)
        return;
    if (code >= 530 && code <= 539) {
        ftp_retry(c, ST_FTP_BAD_LOGIN);
        return;
    }
    if (code >= 400) {
        ftp_retry(c, ST_FTP_UNAVAILABLE);
        return;
    }
    // Logged in without a password: whatever PASS gets does not matter.
    if (code < 300)
        ftp_got_any_pass_reply(c, b);
    else
        ftp_got_pass_reply(c, b);
}

// The reply to a PASS that was not needed (USER logged in already); a
// socket_read continuation like the other reply steps.
static void
ftp_got_any_pass_reply(connection *c, rx_buffer *b)
{
    int code = reply_code(c, b, ftp_got_any_pass_reply, 0);
    if (!code)
        return;
    ftp_got_command_reply(c, b);
}

// The reply to PASS after USER asked for it; a socket_read continuation
// like the other reply steps.
static void
ftp_got_pass_reply(connection *c, rx_buffer *b)
{
    int code = reply_code(c, b, ftp_got_pass_reply, 0);
    if (!code)
        return;
    if (code >= 530 && code <= 539) {
        ftp_fail(c, ST_FTP_BAD_LOGIN);
        return;
    }
    if (code >= 400) {
        ftp_fail(c, ST_FTP_UNAVAILABLE);
        return;
    }
    ftp_got_command_reply(c, b);
}

static void ftp_data_ready(void *data);
static void ftp_got_setup_reply(connection *c, rx_buffer *b);

// Error handler of the data sockets.
static void
ftp_data_exception(void *data)
{
    ftp_retry(static_cast<connection *>(data), ST_SOCKET_EXCEPTION);
}

// The port of an EPSV reply's "(|||port|)" (any delimiter instead of "|"),
// or -1.
static int
epsv_port(const unsigned char *p, int len)
{
    const unsigned char *end = p + len;
    auto *open = static_cast<const unsigned char *>(
        std::memchr(p, '(', static_cast<std::size_t>(len)));
    if (!open || end - open < 6)
        return -1;
    unsigned char d = open[1];
    if (d < 33 || d > 126 || is_digit(d) || open[2] != d || open[3] != d)
        return -1;
    long port = 0;
    const unsigned char *q = open + 4;
    for (; q < end && is_digit(*q) && port <= 65535; q++)
        port = port * 10 + (*q - '0');
    if (q == open + 4 || q >= end || *q != d || port < 1 || port > 65535)
        return -1;
    return static_cast<int>(port);
}

// The port of a PASV reply's six numbers "h1,h2,h3,h4,p1,p2", or -1. The
// address it names is not used: the data connection goes to the server the
// control connection talks to, whatever the reply says, so a server cannot
// aim the program at another host.
static int
pasv_port(const unsigned char *p, int len)
{
    // The numbers start after the code, at the first digit.
    for (int at = 4; at < len; at++) {
        if (!is_digit(p[at]))
            continue;
        int n[6];
        int k = 0;
        int i = at;
        while (k < 6) {
            long v = 0;
            int start = i;
            for (; i < len && is_digit(p[i]) && v <= 255; i++)
                v = v * 10 + (p[i] - '0');
            if (i == start || v > 255)
                break;
            n[k++] = static_cast<int>(v);
            if (k < 6 && (i >= len || p[i] != ','))
                break;
            i++;
        }
        if (k == 6) {
            int port = n[4] * 256 + n[5];
            return port ? port : -1;
        }
        return -1;
    }
    return -1;
}

static void ftp_data_connected(connection *c);

// Connects the data socket to `port` on the control connection's peer.
static void
connect_data(connection *c, ftp_info *info, int port)
{
    sockaddr_storage to = info->server;
    auto p = htons(static_cast<std::uint16_t>(port));
    if (to.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(&to)->sin6_port = p;
    else
        reinterpret_cast<sockaddr_in *>(&to)->sin_port = p;
    info->setup = SETUP_DONE;
    connect_to_address(c, &to, &c->data_sock, ftp_data_connected);
}

// Sends one command of the setup and reads its reply.
static void
send_setup_command(connection *c, const char *command)
{
    text_buf t = {nullptr, 0, false};
    t.s = str_new(&t.len);
    t.failed = !t.s;
    text_add(&t, command);
    send_block(c, &t, ftp_block_sent);
}

// The server offers no passive port: it is told where to connect instead.
static void
fall_back_to_active(connection *c, ftp_info *info)
{
    sockaddr_storage listening;
    if (get_data_listen_socket(c, c->ctrl_sock, &c->data_sock, &listening))
        return;
    text_buf t = {nullptr, 0, false};
    t.s = str_new(&t.len);
    t.failed = !t.s;
    add_port_command(&t, &listening);
    text_add(&t, "\r\n");
    info->setup = SETUP_PORT;
    send_block(c, &t, ftp_block_sent);
}

// The data connection is ready (connected, or named by PORT): the
// commands that fetch the document follow, and their replies are read as
// those of a whole block whose first two replies have come.
static void
send_transfer_commands(connection *c, ftp_info *info)
{
    const unsigned char *path;
    int path_len;
    if (!url_path(c->url, &path, &path_len)) {
        ftp_fail(c, ST_INTERNAL);
        return;
    }
    text_buf t = {nullptr, 0, false};
    t.s = str_new(&t.len);
    t.failed = !t.s;
    add_transfer_commands(&t, c, info, path, path_len);
    info->pending -= 2;
    send_block(c, &t, ftp_block_sent);
}

// The continuation of connect_to_address: the passive data connection is
// up.
static void
ftp_data_connected(connection *c)
{
    auto *info = static_cast<ftp_info *>(c->info);
    info->data_connected = 1;
    set_receive_timeout(c);
    send_transfer_commands(c, info);
}

// The replies of the passive setup: TYPE, then EPSV, then (when EPSV was
// refused) PASV, then (when that was refused too) PORT or EPRT.
static void
ftp_got_setup_reply(connection *c, rx_buffer *b)
{
    auto *info = static_cast<ftp_info *>(c->info);
    for (;;) {
        int code = ftp_response(c, b, 2);
        if (code == 0) {
            wait_reply(c, b, ftp_got_command_reply, ST_GETTING_HEADERS);
            return;
        }
        if (code < 0) {
            ftp_fail(c, ST_FTP_BAD_RESPONSE);
            return;
        }
        // The reply's first line, read before the reply is taken away.
        int line = line_end(rx_data(b), 0, b->length);
        int port = info->setup == SETUP_EPSV   ? epsv_port(rx_data(b), line)
                   : info->setup == SETUP_PASV ? pasv_port(rx_data(b), line)
                                               : -1;
        ftp_response(c, b, 1);
        if (code < 200)
            continue;
        if (info->pending > 0)
            info->pending--;
        switch (info->setup) {
        case SETUP_TYPE:
            if (code == 421 && info->reused) {
                // The server timed the idle connection out; a new one is
                // made, and this costs no try.
                c->tries--;
                ftp_retry(c, ST_FTP_UNAVAILABLE);
                return;
            }
            info->setup = SETUP_EPSV;
            continue;
        case SETUP_EPSV:
            if (code == 229 && port > 0) {
                connect_data(c, info, port);
                return;
            }
            // PASV can only name an IPv4 port.
            if (info->server.ss_family == AF_INET) {
                info->setup = SETUP_PASV;
                send_setup_command(c, "PASV\r\n");
                return;
            }
            fall_back_to_active(c, info);
            return;
        case SETUP_PASV:
            if (code == 227 && port > 0) {
                connect_data(c, info, port);
                return;
            }
            fall_back_to_active(c, info);
            return;
        case SETUP_PORT:
            if (code >= 400) {
                ftp_fail(c, ST_FTP_PORT_FAILED);
                return;
            }
            info->setup = SETUP_DONE;
            send_transfer_commands(c, info);
            return;
        default:
            internal_error("ftp_got_setup_reply: bad step %d", info->setup);
        }
    }
}

// The replies to the commands before RETR or LIST, in the order they were
// sent; then a look at the first reply to RETR or LIST, and the data
// socket starts listening for the server.
static void
ftp_got_command_reply(connection *c, rx_buffer *b)
{
    auto *info = static_cast<ftp_info *>(c->info);
    if (info->setup) {
        ftp_got_setup_reply(c, b);
        return;
    }
    while (info->pending > 1) {
        int code = reply_code(c, b, ftp_got_command_reply, ST_GETTING_HEADERS);
        if (!code)
            return;
        if (code == 421 && info->reused) {
            // The server timed the idle connection out; a new one is
            // made, and this costs no try.
            c->tries--;
            ftp_retry(c, ST_FTP_UNAVAILABLE);
            return;
        }
        int position = info->command_count - info->pending;
        info->pending--;
        switch (position) {
        case 0: // TYPE
            break;
        case 1: // PORT
            if (code >= 400) {
                ftp_fail(c, ST_FTP_PORT_FAILED);
                return;
            }
            break;
        case 2:
            if (info->dir) {
                if (code >= 400) {
                    ftp_fail(c, ST_FTP_FILE_NOT_FOUND);
                    return;
                }
            } else if (info->restart_sent) {
                if (code >= 400) {
                    // The server cannot resume: the file comes whole, and
                    // a restart would fetch it whole again.
                    c->pos = 0;
                    if (!c->unrestartable)
                        c->unrestartable = 1;
                }
            } else {
                internal_error("WHAT???");
            }
            break;
        default:
            internal_error("WHAT???");
        }
    }
    int code = ftp_response(c, b, 2);
    if (code == 0) {
        wait_reply(c, b, ftp_got_command_reply, ST_GETTING_HEADERS);
        return;
    }
    if (code < 0) {
        ftp_fail(c, ST_FTP_BAD_RESPONSE);
        return;
    }
    if (code < 200 && c->pos == 0) {
        std::int64_t size = announced_size(rx_data(b), b->length);
        if (size > 0)
            c->expected_length = size;
    }
    set_handlers(c->data_sock, ftp_data_ready, nullptr, ftp_data_exception, c);
    ftp_got_final_reply(c, b);
}

// A retrieval refused with 550: the path names a directory, so the
// document is the same URL with "/".
static void
ftp_redirect_to_dir(connection *c)
{
    const unsigned char *path;
    int path_len;
    if (!url_path(c->url, &path, &path_len)) {
        ftp_fail(c, ST_INTERNAL);
        return;
    }
    // The URL without its POST data ends where its path does.
    cache_entry_rec *e;
    if (cache_redirect_to_directory(
            c->url, static_cast<int>(path - c->url) + path_len, &e) != 0) {
        ftp_fail(c, ST_OUT_OF_MEMORY);
        return;
    }
    c->cache = e;
    set_connection_state(c, ST_OK);
    conn_abort(c);
}

// Continuation of socket_read for the final reply to RETR or LIST.
static void
ftp_got_final_reply(connection *c, rx_buffer *b)
{
    auto *info = static_cast<ftp_info *>(c->info);
    int code = reply_code(c, b, ftp_got_final_reply,
                          c->state == ST_TRANSFERRING ? 0 : ST_GETTING_HEADERS);
    if (!code)
        return;
    info->pending = 0;
    // Only a file can be a directory named without its "/"; a listing
    // refused is an error, not a redirect to a longer URL.
    if (code == 550 && !info->dir) {
        ftp_redirect_to_dir(c);
        return;
    }
    if (code >= 400) {
        ftp_fail(c, ST_FTP_FILE_ERROR);
        return;
    }
    if (info->data_state == 2) {
        ftp_end(c);
        return;
    }
    info->data_state = 1;
}

// The top of a listing page and the header that makes it HTML; false when
// memory ran out.
static bool
store_listing_head(connection *c, cache_entry_rec *e)
{
    // The whole header, so that nothing an earlier response left in the
    // entry (through a proxy) applies to the listing. Its first line is
    // empty: the header readers never look at a response's status line.
    unsigned char *head = str_dup("\r\nContent-Type: text/html\r\n");
    if (!head)
        return false;
    if (e->head)
        mem_free(e->head);
    e->head = head;
    const unsigned char *path;
    int path_len;
    if (!url_path(c->url, &path, &path_len))
        return false;
    text_buf t = {nullptr, 0, false};
    t.s = str_new(&t.len);
    t.failed = !t.s;
    // The path is escaped like the names, but its slashes stay readable.
    auto add_path = [&] {
        for (int i = 0; i < path_len; i++) {
            if (path[i] == '/')
                text_add(&t, "/");
            else
                add_escaped(&t, path + i, 1);
        }
    };
    text_add(&t, "<html><head><title>/");
    add_path();
    text_add(&t, "</title></head><body><h2>Directory /");
    add_path();
    text_add(&t, "</h2><pre>");
    bool ok = !t.failed && cache_add_data(e, 0, t.s, t.len) >= 0;
    if (ok)
        c->pos = t.len;
    if (t.s)
        mem_free(t.s);
    return ok;
}

// Whether two socket addresses name the same host (ports aside).
static bool
same_host(const sockaddr_storage *a, const sockaddr_storage *b)
{
    if (a->ss_family != b->ss_family)
        return false;
    if (a->ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in *>(a)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in *>(b)->sin_addr.s_addr;
    return a->ss_family == AF_INET6 &&
           !std::memcmp(&reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr,
                        &reinterpret_cast<const sockaddr_in6 *>(b)->sin6_addr,
                        16);
}

// The server's connection to the data socket: accepted when it comes from
// the server's address (anybody else may connect to a listening port),
// then the listening socket goes.
static void
accept_data(connection *c, ftp_info *info)
{
    sockaddr_storage peer = {};
    socklen_t len = sizeof peer;
    int s = accept4(c->data_sock, reinterpret_cast<sockaddr *>(&peer), &len,
                    SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED)
            return;
        ftp_retry(c, errno_state(errno, ST_SOCKET_STATE));
        return;
    }
    if (s >= LOOP_FD_SETSIZE) {
        close(s);
        ftp_retry(c, -EMFILE);
        return;
    }
    if (!same_host(&peer, &info->server)) {
        close(s);
        return;
    }
    socket_close(&c->data_sock);
    c->data_sock = s;
    info->data_connected = 1;
    set_handlers(s, ftp_data_ready, nullptr, ftp_data_exception, c);
}

// Where the decoder's output goes: the connection's entry at its pos.
struct ftp_decoded {
    connection *c;
    int fresh; // Bytes the entry did not hold were stored.
};

static bool
store_decoded(void *data, const unsigned char *bytes, int n)
{
    auto *out = static_cast<ftp_decoded *>(data);
    connection *c = out->c;
    int r = c->pos <= INT64_MAX - n ? cache_add_data(c->cache, c->pos, bytes, n)
                                    : -1;
    if (r < 0)
        return false;
    if (r > 0)
        out->fresh = 1;
    c->pos += n;
    return true;
}

// The first n bytes of a file have come: a .gz file that holds gzip data
// is decoded from here on, under a header that says so. False when the
// connection has ended.
static bool
start_gzip(connection *c, ftp_info *info, ssize_t n)
{
    info->coding_checked = 1;
    const unsigned char *path;
    int path_len;
    if (!url_path(c->url, &path, &path_len) || !is_gzip_name(path, path_len) ||
        !looks_like_gzip(info->buffer, static_cast<int>(n)))
        return true;
    c->decoder = decoder_new(CODING_GZIP);
    unsigned char *head =
        c->decoder ? str_dup("\r\nContent-Encoding: gzip\r\n") : nullptr;
    if (!head) {
        ftp_fail(c, ST_OUT_OF_MEMORY);
        return false;
    }
    if (c->cache->head)
        mem_free(c->cache->head);
    c->cache->head = head;
    return true;
}

// Read handler of the data socket: first the listening socket, then the
// data connection.
static void
ftp_data_ready(void *data)
{
    auto *c = static_cast<connection *>(data);
    auto *info = static_cast<ftp_info *>(c->info);
    set_receive_timeout(c);
    if (!info->data_connected) {
        accept_data(c, info);
        return;
    }
    if (!c->cache) {
        cache_entry_rec *e;
        if (cache_get_or_create(c->url, &e)) {
            ftp_fail(c, ST_OUT_OF_MEMORY);
            return;
        }
        c->cache = e;
    }
    if (info->dir && c->pos == 0 && !store_listing_head(c, c->cache)) {
        ftp_fail(c, ST_OUT_OF_MEMORY);
        return;
    }
    // A file comes without a header, so its type comes from its name; one
    // an earlier response left in the entry (through a proxy) must go.
    if (!info->dir && c->pos == 0 && !info->coding_checked && c->cache->head) {
        mem_free(c->cache->head);
        c->cache->head = nullptr;
    }
    int room = FTP_BUFFER_SIZE - info->buf_len;
    ssize_t n = read(c->data_sock, info->buffer + info->buf_len,
                     static_cast<std::size_t>(room));
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return;
        ftp_retry(c, errno_state(errno, ST_READ_ERROR));
        return;
    }
    int fresh = 0;
    if (n == 0) {
        if (info->dir && info->buf_len) {
            if (ftp_listing_to_html(c->cache, &c->pos, &info->name_column,
                                    info->buffer, info->buf_len, true,
                                    &fresh) < 0) {
                ftp_fail(c, ST_OUT_OF_MEMORY);
                return;
            }
            info->buf_len = 0;
        }
        socket_close(&c->data_sock);
        if (info->data_state == 1) {
            ftp_end(c);
            return;
        }
        info->data_state = 2;
        return;
    }
    c->received += n;
    if (!info->dir && !info->coding_checked && !start_gzip(c, info, n))
        return;
    if (!info->dir && c->decoder) {
        ftp_decoded out = {c, 0};
        int r = decoder_feed(c->decoder, info->buffer, static_cast<int>(n),
                             store_decoded, &out);
        if (r == DECODE_BAD || r == DECODE_NOMEM) {
            ftp_fail(c, r == DECODE_BAD ? ST_FTP_FILE_ERROR : ST_OUT_OF_MEMORY);
            return;
        }
        fresh = out.fresh;
    } else if (!info->dir) {
        int r = c->pos <= INT64_MAX - n
                    ? cache_add_data(c->cache, c->pos, info->buffer,
                                     static_cast<int>(n))
                    : -1;
        if (r < 0) {
            ftp_fail(c, ST_OUT_OF_MEMORY);
            return;
        }
        fresh = r;
        c->pos += n;
    } else {
        info->buf_len += static_cast<int>(n);
        int used =
            ftp_listing_to_html(c->cache, &c->pos, &info->name_column,
                                info->buffer, info->buf_len, false, &fresh);
        if (used < 0) {
            ftp_fail(c, ST_OUT_OF_MEMORY);
            return;
        }
        info->buf_len -= used;
        std::memmove(info->buffer, info->buffer + used,
                     static_cast<std::size_t>(info->buf_len));
    }
    // Progress earns the connection its tries back.
    if (fresh > 0)
        c->tries = 0;
    set_connection_state(c, ST_TRANSFERRING);
}
