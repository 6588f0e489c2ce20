// net/auth.h: HTTP Basic authentication and the credentials of the session.
//
// A URL that names a user ("http://user:password@host/") sends them in an
// Authorization line. The store keeps credentials for the session, per
// server (scheme, host and port) and realm, in memory only: nothing is
// ever written to a file. A request sends only the credentials of its own
// server, so a redirect to another host, or a link there, takes none
// along. A 401 answer whose Basic challenge names a realm the store has
// credentials for, other than those sent, is asked once more with them.
//
// Proxies are servers of the store too, known as "proxy://host:port":
// their entries come from the login dialog (per realm) and from the
// proxy options' logins (config/default.h), which the store takes over
// whenever they change. Their credentials go only in the
// Proxy-Authorization line of a request to that proxy (proxied http and
// ftp requests, and the CONNECT of a tunnel), never to a server itself.
//
// The passwords are wiped from memory when an entry goes (auth_release at
// shutdown). Main thread only.
#pragma once

#include "core/zemta.h"

// The value after "Authorization: " for the request to `url` (a URL of
// the server itself, not its proxy form): "Basic " and the base64 of
// "user:password", from the URL's user part when it has one, else from the
// store's most recently used entry for the server. A new string; null when
// there is nothing to send (or memory ran out). *entry_id gets the id of
// the store's entry sent, 0 for the URL's own or none.
[[nodiscard]] unsigned char *auth_header_value(const unsigned char *url,
                                               int *entry_id);

// The realm of the first Basic challenge among the WWW-Authenticate lines
// of a header ("" when it names none); null when there is no Basic
// challenge or memory ran out.
[[nodiscard]] unsigned char *auth_basic_realm(const unsigned char *head);

// A 401 answer with a Basic challenge for `realm` came to the request for
// `url` that sent the store's entry `sent_id` (0: the URL's own or none):
// true when the store has other credentials for the server and realm,
// which are then the ones the next request sends.
[[nodiscard]] bool auth_retry_with_stored(const unsigned char *url,
                                          const unsigned char *realm,
                                          int sent_id);

// Keeps credentials for the server of `url` and `realm`, replacing those
// kept before for the same pair; they become the server's most recently
// used. 0, or -1 when memory ran out.
int auth_store(const unsigned char *url, const unsigned char *realm,
               const unsigned char *user, const unsigned char *password);

// The credentials a URL names ("http://user:password@host/"), once the
// server has taken them, kept for the server with its realm not known
// (""): later requests to the server without credentials of their own
// send them. 0 (also for a URL that names none), or -1 when memory ran out.
int auth_store_url_credentials(const unsigned char *url);

// The value after "Proxy-Authorization: " for a request to the proxy that
// `proxy_url` (a URL in its proxy form, "proxy://host:port/...") names:
// "Basic " and the base64 of the store's most recently used entry for the
// proxy. Null when there is none (or memory ran out); *entry_id as for
// auth_header_value.
[[nodiscard]] unsigned char *
auth_proxy_header_value(const unsigned char *proxy_url, int *entry_id);

// The realm of the first Basic challenge among the Proxy-Authenticate
// lines of a header; as auth_basic_realm.
[[nodiscard]] unsigned char *auth_proxy_basic_realm(const unsigned char *head);

// A 407 answer of the proxy of `proxy_url`: its Basic challenge's realm
// (null: it made none) is remembered for the login dialog, replacing the
// proxy's earlier one.
void auth_note_proxy_challenge(const unsigned char *proxy_url,
                               const unsigned char *realm);

// The realm of the proxy's last Basic challenge; null when it made none or
// memory ran out.
[[nodiscard]] unsigned char *
auth_proxy_challenge(const unsigned char *proxy_url);

// The number of entries kept (for tests and the resource information).
int auth_count();

// Forgets every entry, wiping its password, and the proxies' challenges
// (shutdown). The proxy options' logins are taken over again when next
// needed.
void auth_release();

// "user:password" in base64, as the Basic scheme sends it. A new string or
// null.
[[nodiscard]] unsigned char *auth_base64(const unsigned char *bytes, int len);
