// net/cookies.h: the cookie store.
//
// HTTP hands every Set-Cookie value to cookie_store_header and asks
// cookie_add_header for the Cookie line of each request. Every cookie that
// passes the domain check is kept; those with an expiry date are kept
// across runs in the file "cookies" of the configuration directory, one
// per line: name, value, server, path, domain, expires, secure, separated
// by single spaces. A cookie set without a domain attribute, or by a
// server that is an address, belongs to its server alone; the file marks
// it with an empty domain. An empty value is an empty field.
//
// A cookie's expiry comes from Max-Age (seconds from now), else from an
// Expires date; one without either lasts for this run. A cookie that
// arrives already expired deletes the stored one of the same name, domain
// and path instead of being stored.
//
// The store is saved whenever a domain gets its first cookie, whenever a
// cookie is deleted, and at exit. Main thread only.
#pragma once

#include "core/zemta.h"

#include <ctime>

struct cookie {
    list_anchor link;
    unsigned char *name;   // Non-empty, no white space.
    unsigned char *value;  // May be empty.
    unsigned char *server; // The host of the URL that set it.
    unsigned char *path;   // Starts and ends with "/".
    unsigned char *domain; // Without a leading ".".
    std::time_t expires;   // 0 for a cookie of this run only.
    int secure;            // Sent over HTTPS only.
    int host_only;         // Sent back to `server` only.
    int id;
};

// Newest first.
extern list_anchor all_cookies;

void cookies_init();
// Empties the store and reads the file again.
void cookies_load();
void cookies_save();
// At exit: saves and frees everything.
void cookies_free();

// Parses one Set-Cookie value received for `url` and stores the cookie
// when it is well formed and its domain is allowed. 0 (also when ignored).
int cookie_store_header(const unsigned char *url, const unsigned char *value);

// Appends the Cookie line (with its CR LF) for a request to `url` when any
// stored cookie applies; expired ones found on the way are deleted. 0, or
// -1 when memory ran out while building the line: nothing is added then,
// since a cookie cut short would be sent with a value it never had.
int cookie_add_header(unsigned char **s, int *len, const unsigned char *url);

void cookie_delete(cookie *c);
