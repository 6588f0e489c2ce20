// net/url.h: URL syntax, the helpers that take URLs apart and put them
// together, and the table of known schemes.
//
// A URL is a NUL-terminated byte string. It may carry POST data: the URL
// text is followed by POST_MARK and the data, all before the one NUL. The
// helpers work on bytes: nothing is percent-decoded. An IPv6 address
// stands in brackets ("http://[::1]:8080/"); the brackets are part of the
// host as url_split and url_host give it, and only url_host_name, the name
// to look up, leaves them out.
//
// url_split only points into the string it is given. Every function that
// returns a string returns a new block that the caller frees; NULL means
// that the URL does not split or that memory ran out. url_normalize and
// url_cut_fragment change the URL in place; url_insert_cwd replaces it.
//
// The protocol table says which scheme is served by which connection
// handler (a protocol module run by the scheduler) or session handler (an
// external program). A scheme whose module is not part of the program yet
// has neither; the scheduler ends a request for it with "Bad URL syntax".
//
// Main thread only (the helpers allocate).
#pragma once

#include "core/zemta.h"

struct connection;
struct session;

// Separates the URL text from its POST data.
inline constexpr unsigned char POST_MARK = 1;

using conn_handler_fn = void (*)(connection *c);
using session_handler_fn = void (*)(session *ses, const unsigned char *url);

// One known scheme and how its URLs are built.
struct protocol_desc {
    const char *scheme = nullptr; // Compared case-insensitively.
    int default_port = 0;         // 0 when the scheme has none.
    conn_handler_fn conn_handler = nullptr;
    session_handler_fn session_handler = nullptr;
    // After the scheme, its colon and an optional "//" everything is data.
    bool opaque_path = false;
    // "//" must follow the colon.
    bool needs_slashes = false;
    // The host (and port) must be followed by "/".
    bool needs_slash_after_host = false;
};

// Splits a URL into (pointer, length) pairs pointing into it. Every output
// given is first cleared; absent parts stay null and 0. The scheme starts at
// the URL itself. `post` points after POST_MARK, or is null. 0, or -1 when
// the URL does not split.
[[nodiscard]] int
url_split(const unsigned char *url, int *scheme_len = nullptr,
          const unsigned char **user = nullptr, int *user_len = nullptr,
          const unsigned char **password = nullptr, int *password_len = nullptr,
          const unsigned char **host = nullptr, int *host_len = nullptr,
          const unsigned char **port = nullptr, int *port_len = nullptr,
          const unsigned char **data = nullptr, int *data_len = nullptr,
          const unsigned char **post = nullptr);

// Copies of single parts; NULL when the URL does not split, when the part
// is absent, or when memory ran out.
[[nodiscard]] unsigned char *url_scheme(const unsigned char *url);
[[nodiscard]] unsigned char *url_user(const unsigned char *url);
[[nodiscard]] unsigned char *url_password(const unsigned char *url);
// NULL also when the port is empty ("http://h:/").
[[nodiscard]] unsigned char *url_port_text(const unsigned char *url);
// The host; the empty string (not NULL) when the URL does not split or has
// no host (file URLs).
[[nodiscard]] unsigned char *url_host(const unsigned char *url);
// The host as a name to look up or to check a certificate against: an
// IPv6 address without its brackets. The empty string when the URL does
// not split.
[[nodiscard]] unsigned char *url_host_name(const unsigned char *url);
// "user:password@host:port", as far as the URL has those parts: what tells
// connections to the same server apart.
[[nodiscard]] unsigned char *url_host_key(const unsigned char *url);

// The port to connect to: the explicit port when it is given and not 0,
// else the scheme's default (0 for schemes without one); -1 when the URL
// does not split or the port is above 65535.
int url_port(const unsigned char *url);

// Whether the URL names a port of another service (mail, news, chat, file
// sharing, ...), where the program's request could be taken for that
// service's commands: the web's list of bad ports, as browsers refuse
// them. A scheme's own port is always allowed (ftp on 21, finger on 79).
// Only what the user asked for by name may go there; redirects and links
// may not.
bool url_port_is_restricted(const unsigned char *url);

// The table's functions for the URL's scheme, or null.
conn_handler_fn url_conn_handler(const unsigned char *url);
session_handler_fn url_session_handler(const unsigned char *url);
// The session handler of a scheme whose URLs start a program instead of a
// connection (mailto, telnet): registered at start-up by the layer that
// runs programs, since this table sits below it. A scheme given twice
// keeps the newer handler; at most URL_SESSION_HANDLERS are kept.
inline constexpr int URL_SESSION_HANDLERS = 8;
void url_register_session_handler(const char *scheme, session_handler_fn fn);

// Points at the data part inside the URL, or null when it does not split.
const unsigned char *get_url_data(const unsigned char *url);

// The absolute URL that `ref` names when it is found in the document at
// `base`; NULL when it does not make a URL or memory ran out. The base must
// be a URL that splits: any other is a caller's fault (an internal error).
[[nodiscard]] unsigned char *url_join(const unsigned char *base,
                                      const unsigned char *ref);

// Resolves "." and ".." segments of the path in place.
void url_normalize(unsigned char *url);

// A relative file URL becomes absolute in `dir`: *url is replaced by a new
// block (the old one is freed). Any other URL stays as it was. -1 when
// memory ran out (the URL is then unchanged), else 0.
int url_insert_cwd(unsigned char **url, const char *dir);

// The URL meant by an address typed by the user ("www.example.org",
// "localhost:81/", "../notes.txt"), with relative file names taken in
// `dir`; NULL when the text makes no URL or memory ran out.
[[nodiscard]] unsigned char *url_from_user_input(const unsigned char *text,
                                                 const char *dir);

// Removes "#fragment" from the URL in place (POST data stays) and returns
// the fragment; NULL when there is no "#" or memory ran out (the fragment
// is removed all the same, so that it is never fetched).
[[nodiscard]] unsigned char *url_cut_fragment(unsigned char *url);

// The last segment of the URL's path, up to a query, parameter, fragment or
// POST data: *start points into the URL and *len is its length. A URL that
// does not split gives an empty segment at its end.
void url_file_name(const unsigned char *url, const unsigned char **start,
                   int *len);

// The URL to fetch for `url`: an http, https or ftp URL through the
// configured proxy ("proxy://host:port/" + the URL; https through the HTTP
// proxy), anything else as a plain copy.
[[nodiscard]] unsigned char *proxy_url(const unsigned char *url);

// Test hook: one more row, consulted after the table, for a scheme the
// table does not know (tests serve "test" URLs with it). The row must stay
// alive while installed; null removes it.
void protocol_table_test_hook(const protocol_desc *row);
