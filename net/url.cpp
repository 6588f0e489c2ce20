// net/url.cpp: the protocol table and the URL helpers.
#include "net/url.h"

#include "config/default.h"
#include "net/file.h"
#include "net/finger.h"
#include "net/ftp.h"
#include "net/http.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <string_view>
#include <strings.h>

// Order matters: lookups take the first row that matches. The connection
// and session handlers join their rows as the protocol modules arrive.
constexpr protocol_desc protocol_table[] = {
    {.scheme = "file",
     .conn_handler = file_handler,
     .opaque_path = true,
     .needs_slashes = true},
    {.scheme = "https",
     .default_port = 443,
     .conn_handler = https_handler,
     .needs_slashes = true,
     .needs_slash_after_host = true},
    {.scheme = "http",
     .default_port = 80,
     .conn_handler = http_handler,
     .needs_slashes = true,
     .needs_slash_after_host = true},
    {.scheme = "proxy",
     .default_port = 3128,
     .conn_handler = proxy_handler,
     .needs_slashes = true,
     .needs_slash_after_host = true},
    {.scheme = "ftp",
     .default_port = 21,
     .conn_handler = ftp_handler,
     .needs_slashes = true,
     .needs_slash_after_host = true},
    {.scheme = "finger",
     .default_port = 79,
     .conn_handler = finger_handler,
     .needs_slashes = true,
     .needs_slash_after_host = true},
    {.scheme = "mailto"},
    {.scheme = "telnet"},
    {.scheme = "tn3270"},
    // Parses, but nothing serves it.
    {.scheme = "user"},
};

consteval bool
schemes_are_unique()
{
    for (std::size_t i = 0; i < std::size(protocol_table); i++)
        for (std::size_t j = i + 1; j < std::size(protocol_table); j++)
            if (std::string_view(protocol_table[i].scheme) ==
                protocol_table[j].scheme)
                return false;
    return true;
}
static_assert(std::size(protocol_table) == 10 && schemes_are_unique());

static const protocol_desc *test_row;

void
protocol_table_test_hook(const protocol_desc *row)
{
    test_row = row;
}

static unsigned char
lower(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}

static bool
equal_nocase(const unsigned char *s, int len, const char *name)
{
    if (std::strlen(name) != static_cast<std::size_t>(len))
        return false;
    for (int i = 0; i < len; i++)
        if (lower(s[i]) != lower(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

// The row of the scheme name s[0..len), or null.
static const protocol_desc *
find_protocol(const unsigned char *s, int len)
{
    for (const protocol_desc &row : protocol_table)
        if (equal_nocase(s, len, row.scheme))
            return &row;
    if (test_row && equal_nocase(s, len, test_row->scheme))
        return test_row;
    return nullptr;
}

// The row of the text before the URL's first colon, or null.
static const protocol_desc *
protocol_of(const unsigned char *url)
{
    const char *colon = std::strchr(as_chars(url), ':');
    if (!colon)
        return nullptr;
    return find_protocol(url, static_cast<int>(colon - as_chars(url)));
}

static bool
is_digit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

static bool
ends_text(unsigned char c)
{
    return c == 0 || c == POST_MARK;
}

namespace {
// What url_split finds; the pointers point into the URL.
struct url_parts {
    int scheme_len;
    const unsigned char *user;
    int user_len;
    const unsigned char *password;
    int password_len;
    const unsigned char *host;
    int host_len;
    const unsigned char *port;
    int port_len;
    const unsigned char *data;
    int data_len;
    const unsigned char *post;
};
} // namespace

static int
split(const unsigned char *url, url_parts *out)
{
    url_parts u = {};
    const char *colon = std::strchr(as_chars(url), ':');
    if (!colon)
        return -1;
    u.scheme_len = static_cast<int>(colon - as_chars(url));
    const protocol_desc *row = find_protocol(url, u.scheme_len);
    if (!row)
        return -1;
    const unsigned char *p = url + u.scheme_len + 1;
    if (p[0] == '/' && p[1] == '/')
        p += 2;
    else if (row->needs_slashes)
        return -1;
    if (row->opaque_path) {
        u.data = p;
        u.data_len = static_cast<int>(std::strlen(as_chars(p)));
        *out = u;
        return 0;
    }

    // A user part ends with "@" inside the authority, which ends at the
    // first "/", "?" or "#". Searching further would let "http://h/x@y" or
    // "http://h?@y/" name host "y" while it reads as host "h".
    const unsigned char *authority_end = p;
    while (!ends_text(*authority_end) && *authority_end != '/' &&
           *authority_end != '?' && *authority_end != '#')
        authority_end++;
    auto *at = static_cast<const unsigned char *>(
        std::memchr(p, '@', static_cast<std::size_t>(authority_end - p)));
    if (at) {
        auto *c = static_cast<const unsigned char *>(
            std::memchr(p, ':', static_cast<std::size_t>(at - p)));
        u.user = p;
        if (c) {
            u.user_len = static_cast<int>(c - p);
            u.password = c + 1;
            u.password_len = static_cast<int>(at - c - 1);
        } else {
            u.user_len = static_cast<int>(at - p);
        }
        p = at + 1;
    }

    u.host = p;
    if (*p == '[') {
        // An IPv6 address in brackets, which stay part of the host: the
        // Host line and the URL's text need them, so only a lookup takes
        // them off (url_host_name).
        p++;
        while (is_digit(*p) || (lower(*p) >= 'a' && lower(*p) <= 'f') ||
               *p == ':' || *p == '.')
            p++;
        if (*p != ']' || p == u.host + 1)
            return -1;
        p++;
        if (!ends_text(*p) && *p != ':' && *p != '/')
            return -1;
    }
    while (!ends_text(*p) && *p != ':' && *p != '/')
        p++;
    u.host_len = static_cast<int>(p - u.host);
    if (ends_text(*p) && row->needs_slash_after_host)
        return -1;
    if (*p == ':') {
        p++;
        u.port = p;
        for (; !ends_text(*p) && *p != '/'; p++)
            if (!is_digit(*p))
                return -1;
        u.port_len = static_cast<int>(p - u.port);
        if (ends_text(*p) && row->needs_slash_after_host)
            return -1;
    }
    if (*p == '/')
        p++;
    u.data = p;
    while (!ends_text(*p))
        p++;
    u.data_len = static_cast<int>(p - u.data);
    if (*p == POST_MARK)
        u.post = p + 1;
    *out = u;
    return 0;
}

int
url_split(const unsigned char *url, int *scheme_len, const unsigned char **user,
          int *user_len, const unsigned char **password, int *password_len,
          const unsigned char **host, int *host_len, const unsigned char **port,
          int *port_len, const unsigned char **data, int *data_len,
          const unsigned char **post)
{
    url_parts u = {};
    int r = split(url, &u);
    auto give = [](auto *out, auto value) {
        if (out)
            *out = value;
    };
    give(scheme_len, u.scheme_len);
    give(user, u.user);
    give(user_len, u.user_len);
    give(password, u.password);
    give(password_len, u.password_len);
    give(host, u.host);
    give(host_len, u.host_len);
    give(port, u.port);
    give(port_len, u.port_len);
    give(data, u.data);
    give(data_len, u.data_len);
    give(post, u.post);
    return r;
}

// A copy of a part that may be absent.
static unsigned char *
copy_part(const unsigned char *start, int len)
{
    return start ? mem_dup(start, len) : nullptr;
}

unsigned char *
url_scheme(const unsigned char *url)
{
    url_parts u;
    if (split(url, &u))
        return nullptr;
    return mem_dup(url, u.scheme_len);
}

unsigned char *
url_user(const unsigned char *url)
{
    url_parts u;
    if (split(url, &u))
        return nullptr;
    return copy_part(u.user, u.user_len);
}

unsigned char *
url_password(const unsigned char *url)
{
    url_parts u;
    if (split(url, &u))
        return nullptr;
    return copy_part(u.password, u.password_len);
}

unsigned char *
url_port_text(const unsigned char *url)
{
    url_parts u;
    if (split(url, &u) || u.port_len == 0)
        return nullptr;
    return mem_dup(u.port, u.port_len);
}

unsigned char *
url_host(const unsigned char *url)
{
    url_parts u;
    if (split(url, &u) || !u.host)
        return str_dup("");
    return mem_dup(u.host, u.host_len);
}

unsigned char *
url_host_name(const unsigned char *url)
{
    url_parts u;
    if (split(url, &u) || !u.host)
        return str_dup("");
    if (u.host_len >= 2 && u.host[0] == '[')
        return mem_dup(u.host + 1, u.host_len - 2);
    return mem_dup(u.host, u.host_len);
}

unsigned char *
url_host_key(const unsigned char *url)
{
    url_parts u;
    if (split(url, &u) || !u.host)
        return nullptr;
    const unsigned char *start = u.user ? u.user : u.host;
    const unsigned char *end =
        u.port_len ? u.port + u.port_len : u.host + u.host_len;
    return mem_dup(start, static_cast<int>(end - start));
}

int
url_port(const unsigned char *url)
{
    url_parts u;
    if (split(url, &u))
        return -1;
    long n = 0;
    for (int i = 0; i < u.port_len; i++) {
        n = n * 10 + (u.port[i] - '0');
        if (n > 65535)
            return -1;
    }
    if (n)
        return static_cast<int>(n);
    return find_protocol(url, u.scheme_len)->default_port;
}

// The bad ports of the Fetch standard, sorted for the binary search.
constexpr int restricted_ports[] = {
    0,    1,    7,    9,    11,   13,   15,   17,   19,   20,   21,    22,
    23,   25,   37,   42,   43,   53,   69,   77,   79,   87,   95,    101,
    102,  103,  104,  109,  110,  111,  113,  115,  117,  119,  123,   135,
    137,  139,  143,  161,  179,  389,  427,  465,  512,  513,  514,   515,
    526,  530,  531,  532,  540,  548,  554,  556,  563,  587,  601,   636,
    989,  990,  993,  995,  1719, 1720, 1723, 2049, 3659, 4045, 4190,  5060,
    5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6679, 6697, 10080,
};
static_assert(std::adjacent_find(std::begin(restricted_ports),
                                 std::end(restricted_ports), [](int a, int b) {
                                     return a >= b;
                                 }) == std::end(restricted_ports));

bool
url_port_is_restricted(const unsigned char *url)
{
    int port = url_port(url);
    if (port < 0 || port == protocol_of(url)->default_port)
        return false;
    return std::binary_search(std::begin(restricted_ports),
                              std::end(restricted_ports), port);
}

conn_handler_fn
url_conn_handler(const unsigned char *url)
{
    const protocol_desc *row = protocol_of(url);
    return row ? row->conn_handler : nullptr;
}

struct registered_handler {
    const char *scheme;
    session_handler_fn fn;
};

static registered_handler registered_handlers[URL_SESSION_HANDLERS];

void
url_register_session_handler(const char *scheme, session_handler_fn fn)
{
    for (registered_handler &r : registered_handlers) {
        if (!r.scheme || !strcasecmp(r.scheme, scheme)) {
            r = {scheme, fn};
            return;
        }
    }
    internal_error("too many session handlers");
}

session_handler_fn
url_session_handler(const unsigned char *url)
{
    const protocol_desc *row = protocol_of(url);
    if (!row)
        return nullptr;
    if (row->session_handler)
        return row->session_handler;
    for (const registered_handler &r : registered_handlers)
        if (r.scheme && !strcasecmp(r.scheme, row->scheme))
            return r.fn;
    return nullptr;
}

const unsigned char *
get_url_data(const unsigned char *url)
{
    url_parts u;
    if (split(url, &u))
        return nullptr;
    return u.data;
}

static bool
is_file_url(const unsigned char *url)
{
    return starts_with_nocase(url, "file://");
}

static bool
is_separator(unsigned char c, bool file)
{
    return c == '/' || (file && c == '\\');
}

// Where the path ends: the first query, parameter, fragment or POST data.
static bool
ends_path(unsigned char c)
{
    return ends_text(c) || c == '#' || c == ';' || c == '?';
}

// The offset of the URL's path: its data part, or the separator before it
// when there is one and the data does not begin with one itself. -1 when
// the URL does not split.
static int
path_offset(const unsigned char *url, bool file)
{
    url_parts u;
    if (split(url, &u))
        return -1;
    auto off = static_cast<int>(u.data - url);
    if (!is_separator(url[off], file) && off > 0 &&
        is_separator(url[off - 1], file))
        off--;
    return off;
}

// New block: the first `len` bytes of `a` followed by the string `b` and
// optionally `c`.
static unsigned char *
concat(const unsigned char *a, std::size_t len, const char *b,
       const char *c = "")
{
    std::size_t lb = std::strlen(b);
    std::size_t lc = std::strlen(c);
    if (len + lb + lc >= INT_MAX)
        return nullptr;
    auto *r = static_cast<unsigned char *>(mem_alloc(len + lb + lc + 1));
    if (!r)
        return nullptr;
    std::memcpy(r, a, len);
    std::memcpy(r + len, b, lb);
    std::memcpy(r + len + lb, c, lc + 1);
    return r;
}

static unsigned char *
concat(const unsigned char *a, std::size_t len, const unsigned char *b)
{
    return concat(a, len, as_chars(b));
}

static unsigned char *
normalized(unsigned char *url)
{
    if (url)
        url_normalize(url);
    return url;
}

unsigned char *
url_join(const unsigned char *base, const unsigned char *ref)
{
    bool file = is_file_url(base);

    if (ref[0] == '#') {
        std::size_t n = 0;
        while (!ends_text(base[n]) && base[n] != '#')
            n++;
        return normalized(concat(base, n, ref));
    }
    if (ref[0] == '/' && ref[1] == '/') {
        const char *slashes = std::strstr(as_chars(base), "//");
        if (!slashes)
            internal_error("bad base url: %s", as_chars(base));
        return concat(base, static_cast<std::size_t>(slashes - as_chars(base)),
                      ref);
    }
    // A document may not send the reader through a proxy of its choosing.
    if (!starts_with_nocase(ref, "proxy://")) {
        if (!url_split(ref))
            return normalized(str_dup(ref));
        std::size_t n = std::strlen(as_chars(ref));
        while (n > 0 && ref[n - 1] <= ' ')
            n--;
        unsigned char *u = concat(ref, n, "/");
        if (!u)
            return nullptr;
        if (!url_split(u))
            return normalized(u);
        mem_free(u);
    }

    // A relative reference: the base's path up to its last separator,
    // then the reference.
    int off = path_offset(base, file);
    if (off < 0)
        internal_error("bad base url");
    const unsigned char *p = base + off;
    if (!is_separator(ref[0], file)) {
        const unsigned char *last = p;
        for (const unsigned char *q = p; !ends_path(*q); q++)
            if (is_separator(*q, file))
                last = q + 1;
        p = last;
    }
    return normalized(concat(base, static_cast<std::size_t>(p - base), ref));
}

void
url_normalize(unsigned char *url)
{
    bool file = is_file_url(url);
    int off = path_offset(url, file);
    if (off < 0)
        return;
    unsigned char *start = url + off;
    unsigned char *end = start;
    while (!ends_path(*end))
        end++;
    auto sep = [file](unsigned char c) { return is_separator(c, file); };
    // "/./" as the whole path stays: it would otherwise become "/".
    if (end - start == 3 && sep(start[0]) && start[1] == '.' && sep(start[2]))
        return;

    unsigned char *in = start;
    unsigned char *out = start;
    while (in < end) {
        if (sep(in[0]) && end - in > 2 && in[1] == '.' && sep(in[2])) {
            in += 2; // "/./" becomes "/": the second separator stays.
            continue;
        }
        if (sep(in[0]) && end - in > 3 && in[1] == '.' && in[2] == '.' &&
            sep(in[3])) {
            // The previous segment of the output runs from `segment` to
            // `out`; its separator is just before it.
            unsigned char *segment = out;
            while (segment > start && !sep(segment[-1]))
                segment--;
            if (out == start) {
                in += 3; // Nothing to climb out of: drop the "/..".
            } else if (out - segment == 2 && segment[0] == '.' &&
                       segment[1] == '.') {
                for (int i = 0; i < 3; i++) // "../.." climbs no further.
                    *out++ = *in++;
            } else {
                out = segment > start ? segment - 1 : start;
                in += 3;
            }
            continue;
        }
        *out++ = *in++;
    }
    if (out != end)
        std::memmove(out, end, std::strlen(as_chars(end)) + 1);
}

int
url_insert_cwd(unsigned char **url, const char *dir)
{
    if (!dir || !*dir || !is_file_url(*url))
        return 0;
    const unsigned char *rest = *url + 7;
    if (is_separator(rest[0], true))
        return 0;
    unsigned char c = lower(rest[0]);
    if (c >= 'a' && c <= 'z' && rest[1] == ':' && is_separator(rest[2], true))
        return 0; // A drive path.
    std::size_t dl = std::strlen(dir);
    bool has_sep = dir[dl - 1] == '/' || dir[dl - 1] == '\\';
    unsigned char *head =
        concat(as_bytes("file://"), 7, dir, has_sep ? "" : "/");
    if (!head)
        return -1;
    unsigned char *u = concat(head, std::strlen(as_chars(head)), rest);
    mem_free(head);
    if (!u)
        return -1;
    mem_free(*url);
    *url = u;
    return 0;
}

// A typed host's last label that makes it look like a web address rather
// than a file name.
static bool
looks_like_host_label(const unsigned char *label, int len)
{
    for (int i = 0; i < len; i++)
        if (is_digit(label[i]))
            return true;
    if (len == 2)
        return true;
    static constexpr const char *domains[] = {"com", "edu", "net", "org",
                                              "gov", "mil", "int"};
    for (const char *d : domains)
        if (equal_nocase(label, len, d))
            return true;
    return false;
}

// The URL for typed text that is not a URL yet: "scheme:rest" gets its
// slashes, anything else a scheme guessed from its shape.
static unsigned char *
guess_url(const unsigned char *text)
{
    const char *t = as_chars(text);
    // "[::1]:8080/x": an IPv6 address, whose colons are not a scheme's.
    if (t[0] == '[') {
        bool slash = !std::strchr(t, '/');
        unsigned char *u = concat(as_bytes("http://"), 7, t, slash ? "/" : "");
        if (u && url_split(u)) {
            mem_free(u);
            return nullptr;
        }
        return u;
    }
    const char *mark = std::strpbrk(t, ".:/@");
    if (mark && *mark == ':') {
        const char *slash_or_at = std::strpbrk(t, "/@");
        if (!slash_or_at || *slash_or_at != '@') {
            unsigned char *head =
                concat(text, static_cast<std::size_t>(mark - t + 1), "//");
            if (!head)
                return nullptr;
            unsigned char *u =
                concat(head, std::strlen(as_chars(head)), mark + 1);
            mem_free(head);
            if (!u || !url_split(u))
                return u;
            unsigned char *v = concat(u, std::strlen(as_chars(u)), "/");
            mem_free(u);
            if (v && url_split(v)) {
                mem_free(v);
                return nullptr;
            }
            return v;
        }
    }

    const char *prefix = "file://";
    bool network = false;
    if (t[0] != '.' && mark && *mark == '.') {
        const char *stop = mark;
        while (*stop && *stop != ':' && *stop != '/')
            stop++;
        const char *label = stop;
        while (label[-1] != '.')
            label--;
        if (looks_like_host_label(as_bytes(label),
                                  static_cast<int>(stop - label))) {
            prefix = "http://";
            network = true;
        }
    }
    if ((mark && (*mark == '@' || *mark == ':')) ||
        starts_with_nocase(text, "ftp.")) {
        prefix = "ftp://";
        network = true;
    }
    // A host name alone still needs the slash that ends it.
    bool slash = network && !std::strchr(t, '/');
    unsigned char *u =
        concat(as_bytes(prefix), std::strlen(prefix), t, slash ? "/" : "");
    if (u && url_split(u)) {
        mem_free(u);
        return nullptr;
    }
    return u;
}

unsigned char *
url_from_user_input(const unsigned char *text, const char *dir)
{
    while (*text == ' ')
        text++;
    unsigned char *u = nullptr;
    if (!starts_with_nocase(text, "proxy://")) {
        // Out of memory here is a failure, not a text to guess at: the
        // guess would make another address of it.
        if (!url_split(text)) {
            u = str_dup(text);
            if (!u)
                return nullptr;
        } else if (std::strstr(as_chars(text), "//")) {
            u = concat(text, std::strlen(as_chars(text)), "/");
            if (!u)
                return nullptr;
            if (url_split(u)) {
                mem_free(u);
                u = nullptr;
            }
        }
    }
    if (!u)
        u = guess_url(text);
    if (!u)
        return nullptr;
    if (url_insert_cwd(&u, dir)) {
        mem_free(u);
        return nullptr;
    }
    url_normalize(u);
    return u;
}

unsigned char *
url_cut_fragment(unsigned char *url)
{
    unsigned char *end = url;
    unsigned char *hash = nullptr;
    for (; !ends_text(*end); end++)
        if (*end == '#')
            hash = end;
    if (!hash)
        return nullptr;
    unsigned char *fragment =
        mem_dup(hash + 1, static_cast<int>(end - hash - 1));
    // The fragment goes also when it cannot be kept: it is never part of
    // what is fetched.
    std::memmove(hash, end, std::strlen(as_chars(end)) + 1);
    return fragment;
}

void
url_file_name(const unsigned char *url, const unsigned char **start, int *len)
{
    bool file = is_file_url(url);
    const unsigned char *data = get_url_data(url);
    if (!data) {
        *start = url + std::strlen(as_chars(url));
        *len = 0;
        return;
    }
    const unsigned char *s = data;
    const unsigned char *p = data;
    for (; !ends_path(*p); p++)
        if (is_separator(*p, file))
            s = p + 1;
    *start = s;
    *len = static_cast<int>(p - s);
}

unsigned char *
proxy_url(const unsigned char *url)
{
    std::size_t len = std::strlen(as_chars(url));
    const char *proxy = nullptr;
    // Only the proxy's host and port: a login configured for it is sent
    // in a header line, and never becomes part of a URL that the cache,
    // the history or a status text could show.
    const char *http = proxy_host_port(http_proxy);
    const char *ftp = proxy_host_port(ftp_proxy);
    // HTTPS goes through the HTTP proxy as well, in a tunnel (CONNECT)
    // that the proxy cannot look into.
    if (*http && ((len > 6 && starts_with_nocase(url, "http://")) ||
                  (len > 7 && starts_with_nocase(url, "https://"))))
        proxy = http;
    else if (*ftp && len > 5 && starts_with_nocase(url, "ftp://"))
        proxy = ftp;
    if (!proxy)
        return str_dup(url);
    unsigned char *head = concat(as_bytes("proxy://"), 8, proxy, "/");
    if (!head)
        return nullptr;
    unsigned char *u = concat(head, std::strlen(as_chars(head)), url);
    mem_free(head);
    return u;
}
