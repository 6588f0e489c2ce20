// net/tls.h: the process-wide TLS client context and its sessions.
//
// The context is made on first use: the library's general client method
// with TLS 1.2 as the lowest version, the system's trust store through
// OpenSSL's default paths (so SSL_CERT_FILE and SSL_CERT_DIR apply), and
// peer verification required. Each session names its server: the name goes
// out as SNI (not for an address) and the certificate must match it, or
// the address. A session that fails verification fails its handshake; a
// retry gets the same settings, never weaker ones.
//
// Sessions belong to their connection, which frees them (SSL_free) when it
// closes. tls_context_free is called at shutdown. Main thread only.
#pragma once

#include "core/zemta.h"

struct ssl_st;

// A new client session for the server `host` (a DNS name or a dotted IPv4
// address), not yet bound to a socket; null when the context cannot be
// made or memory ran out.
[[nodiscard]] ssl_st *ssl_new_session(const unsigned char *host);

// Frees the context; the next session makes a new one, with the trust
// store as it is then.
void tls_context_free();

// "256-bit TLSv1.3 TLS_AES_256_GCM_SHA384": the key length of the cipher in
// use, the protocol version and the cipher's name as the library gives
// them. A new string, or null.
[[nodiscard]] unsigned char *tls_cipher_text(ssl_st *ssl);
