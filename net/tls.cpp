// net/tls.cpp: the TLS client context.
#include "net/tls.h"

#include <arpa/inet.h>
#include <cstdio>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

static SSL_CTX *context;

// The context with the settings every session shares; null when the
// library cannot make one.
static SSL_CTX *
get_context()
{
    if (context)
        return context;
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return nullptr;
    // Nothing older than TLS 1.2 is offered, so a man in the middle cannot
    // talk the connection down to a broken protocol.
    if (!SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION)) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_NO_COMPRESSION |
                                 SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE);
    // A missing trust store is not an error here: every handshake then
    // fails verification, which is what the user must see.
    SSL_CTX_set_default_verify_paths(ctx);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    context = ctx;
    return ctx;
}

ssl_st *
ssl_new_session(const unsigned char *host)
{
    SSL_CTX *ctx = *host ? get_context() : nullptr;
    if (!ctx)
        return nullptr;
    SSL *ssl = SSL_new(ctx);
    if (!ssl)
        return nullptr;
    in_addr ip;
    bool ok;
    if (inet_pton(AF_INET, as_chars(host), &ip) == 1) {
        // An address is checked against the certificate's IP entries and
        // is never sent as a server name.
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl),
                                           as_chars(host)) == 1;
    } else {
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        ok = SSL_set1_host(ssl, as_chars(host)) == 1 &&
             SSL_set_tlsext_host_name(ssl, as_chars(host)) == 1;
    }
    if (!ok) {
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

void
tls_context_free()
{
    if (context)
        SSL_CTX_free(context);
    context = nullptr;
}

unsigned char *
tls_cipher_text(ssl_st *ssl)
{
    const SSL_CIPHER *cipher = SSL_get_current_cipher(ssl);
    if (!cipher)
        return nullptr;
    char text[256];
    std::snprintf(text, sizeof text, "%d-bit %s %s",
                  SSL_CIPHER_get_bits(cipher, nullptr), SSL_get_version(ssl),
                  SSL_CIPHER_get_name(cipher));
    return str_dup(text);
}
