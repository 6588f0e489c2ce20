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
// The readers of a response header text are a module of their own
// (net/header.h), which this header brings along; the code-page names of
// the Accept-Charset line are handed over at start-up by the code that
// owns them, so that the client needs nothing above the network layer.
//
// Main thread only.
#pragma once

#include "core/zemta.h"
#include "net/header.h"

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

// The MIME names of the code pages the program can show: name(0) to
// name(count - 1). Given once at start-up by the code-page module; until
// then there is no Accept-Charset line.
using http_charset_name_fn = const char *(*)(int index);
void http_set_charset_names(http_charset_name_fn name, int count);

// "Accept-Charset: " with the MIME name of every code page, and its CR LF;
// built on first use, "" when memory ran out or no names were given.
const unsigned char *accept_charset_line();

// At shutdown: frees the blacklist and the Accept-Charset line.
void http_release();
