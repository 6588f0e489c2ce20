// net/tls.h: the process-wide TLS client context and its sessions.
//
// The TLS library (net/tls_lib.h) is loaded and the context made on first
// use: the library's general client method with TLS 1.2 as the lowest
// version, the system's trust store through OpenSSL's default paths (so
// SSL_CERT_FILE and SSL_CERT_DIR apply), and peer verification required.
// Each session names its server: the name goes out as SNI (not for an
// address) and the certificate must match it, or the address. A session
// that fails verification fails its handshake; a retry gets the same
// settings, never weaker ones.
//
// Without the library every session fails, and so does every HTTPS
// request, before it connects.
//
// Sessions belong to their connection, which frees them (SSL_free) when it
// closes. tls_context_free is called at shutdown. Main thread only.
#pragma once

#include "core/zemta.h"

struct ssl_st;

// A new client session for the server `host` (a DNS name, a dotted IPv4
// address or an IPv6 address without brackets), not yet bound to a
// socket; null when the context cannot be made or memory ran out.
[[nodiscard]] ssl_st *ssl_new_session(const unsigned char *host);

// True when the TLS library is loaded (it is loaded by the first call).
[[nodiscard]] bool tls_available();

// Why the TLS library could not be loaded, as the system's loader says;
// null when it was loaded or not yet needed.
const char *tls_load_error();

// Why the handshake of `ssl` has just failed, as a user can act on it:
// the verifier's reason ("self-signed certificate", "certificate has
// expired", "certificate is for another host", ...), or that the server
// speaks only protocols too old to be safe, else the library's own text.
// A static text, or null when the library says nothing. Called right after
// the failed SSL_connect, before the library's error queue is cleared.
const char *tls_failure_reason(ssl_st *ssl);

// Frees the context; the next session makes a new one, with the trust
// store as it is then.
void tls_context_free();

// "256-bit TLSv1.3 TLS_AES_256_GCM_SHA384": the key length of the cipher in
// use, the protocol version and the cipher's name as the library gives
// them. A new string, or null.
[[nodiscard]] unsigned char *tls_cipher_text(ssl_st *ssl);
