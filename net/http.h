// net/http.h: HTTP and HTTPS.
//
// The client: one request per connection, built whole and sent through the
// transport; the response header goes into the cache entry (its `head`),
// the body into the entry's fragments as it comes (by length, chunked, or
// until the server closes), and the socket goes to the idle list when the
// server allows it (never a TLS socket). Redirects are only recorded in
// the entry; the requester decides whether to follow them. The blacklist
// remembers hosts that need HTTP/1.0 or no Accept-Charset line.
//
// The readers of a response header text, header_value and header_param,
// are used by the content-type, cookie and code-page code as well. The
// header text is the response as received, starting with the status line,
// lines ending in CR LF or LF.
//
// Main thread only.
#pragma once

#include "core/zemta.h"

// The value of the first header line after *cont (or after the status line
// when cont is null or *cont is null) named `name`, ignoring case, directly
// followed by ":". Leading blanks are skipped; the value ends before the
// first control byte, without trailing blanks. A new string, or nullptr
// when there is no such line. *cont, when given, is set to the place of the
// value so that the next call finds the next line of that name.
[[nodiscard]] unsigned char *header_value(const unsigned char *head,
                                          const char *name,
                                          const unsigned char **cont = nullptr);

// The parameter `name` of a header value ("text/html; charset=x" gives "x"
// for "charset"): a new string, "" when the parameter has no value, or
// nullptr when there is none.
[[nodiscard]] unsigned char *header_param(const unsigned char *value,
                                          const char *name);
// Where that parameter's value starts inside `value`, its length in *len;
// nullptr when there is none. Allocates nothing, so that a caller can
// tell a parameter that is absent from one it had no memory to copy.
const unsigned char *header_param_at(const unsigned char *value,
                                     const char *name, int *len);

struct connection;

// The protocol table's handlers of "http", "https" and "proxy" URLs (a
// proxy URL carries the real target after its host: proxy_url builds it).
// https_handler asks for TLS and goes on as http_handler.
void http_handler(connection *c);
void https_handler(connection *c);
void proxy_handler(connection *c);

// What the program has learnt about servers that break the protocol; kept
// per host name (ignoring case) for the whole run.
enum : int {
    BLACK_HTTP10 = 1,     // Talk HTTP/1.0 to it.
    BLACK_NO_CHARSET = 2, // Send it no Accept-Charset line.
};
void blacklist_add(const unsigned char *host, int flags);
void blacklist_del(const unsigned char *host, int flags);
int blacklist_flags(const unsigned char *host);

// "Accept-Charset: " with the MIME name of every code page, and its CR LF;
// built on first use, "" when memory ran out.
const unsigned char *accept_charset_line();

// At shutdown: frees the blacklist and the Accept-Charset line.
void http_release();
