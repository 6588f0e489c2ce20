// net/tls.cpp: the TLS client context.
#include "net/tls.h"

#include "net/tls_lib.h"

#include <arpa/inet.h>
#include <cstdio>

static SSL_CTX *context;

// The context with the settings every session shares; null when the
// library cannot be loaded or cannot make one.
static SSL_CTX *
get_context()
{
    if (context)
        return context;
    if (!tls_lib_load())
        return nullptr;
    SSL_CTX *ctx = tls_lib.SSL_CTX_new(tls_lib.TLS_client_method());
    if (!ctx)
        return nullptr;
    // Nothing older than TLS 1.2 is offered, so a man in the middle cannot
    // talk the connection down to a broken protocol.
    if (!tls_lib.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION,
                              TLS1_2_VERSION, nullptr)) {
        tls_lib.SSL_CTX_free(ctx);
        return nullptr;
    }
    tls_lib.SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_NO_COMPRESSION |
                                         SSL_OP_IGNORE_UNEXPECTED_EOF);
    tls_lib.SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, SSL_MODE_ENABLE_PARTIAL_WRITE,
                         nullptr);
    // A missing trust store is not an error here: every handshake then
    // fails verification, which is what the user must see.
    tls_lib.SSL_CTX_set_default_verify_paths(ctx);
    tls_lib.SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    context = ctx;
    return ctx;
}

ssl_st *
ssl_new_session(const unsigned char *host)
{
    SSL_CTX *ctx = *host ? get_context() : nullptr;
    if (!ctx)
        return nullptr;
    SSL *ssl = tls_lib.SSL_new(ctx);
    if (!ssl)
        return nullptr;
    in6_addr ip;
    bool ok;
    if (inet_pton(AF_INET, as_chars(host), &ip) == 1 ||
        inet_pton(AF_INET6, as_chars(host), &ip) == 1) {
        // An address is checked against the certificate's IP entries and
        // is never sent as a server name.
        ok = tls_lib.X509_VERIFY_PARAM_set1_ip_asc(tls_lib.SSL_get0_param(ssl),
                                                   as_chars(host)) == 1;
    } else {
        tls_lib.SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        ok = tls_lib.SSL_set1_host(ssl, as_chars(host)) == 1 &&
             tls_lib.SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME,
                              TLSEXT_NAMETYPE_host_name,
                              const_cast<char *>(as_chars(host))) == 1;
    }
    if (!ok) {
        tls_lib.SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

// The verifier's findings that users meet most, in words of our own; the
// rest keep the library's text.
struct verify_reason {
    long code = 0;
    const char *text = nullptr;
};

constexpr verify_reason verify_reasons[] = {
    {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, "self-signed certificate"},
    {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN,
     "self-signed certificate in the chain"},
    {X509_V_ERR_CERT_HAS_EXPIRED, "certificate has expired"},
    {X509_V_ERR_CERT_NOT_YET_VALID, "certificate is not yet valid"},
    {X509_V_ERR_HOSTNAME_MISMATCH, "certificate is for another host"},
    {X509_V_ERR_IP_ADDRESS_MISMATCH, "certificate is for another host"},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
     "certificate of an unknown issuer"},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, "certificate of an unknown issuer"},
    {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE,
     "certificate of an unknown issuer"},
    {X509_V_ERR_CERT_REVOKED, "certificate has been revoked"},
};

const char *
tls_failure_reason(ssl_st *ssl)
{
    long v = tls_lib.SSL_get_verify_result(ssl);
    if (v != X509_V_OK) {
        for (const verify_reason &r : verify_reasons)
            if (r.code == v)
                return r.text;
        return tls_lib.X509_verify_cert_error_string(v);
    }
    unsigned long e = tls_lib.ERR_peek_error();
    if (!e)
        return nullptr;
    int reason = ERR_GET_REASON(e);
    if (ERR_GET_LIB(e) == ERR_LIB_SSL &&
        (reason == SSL_R_UNSUPPORTED_PROTOCOL ||
         reason == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION ||
         reason == SSL_R_NO_PROTOCOLS_AVAILABLE))
        return "the server's protocol version is too old";
    return tls_lib.ERR_reason_error_string(e);
}

bool
tls_available()
{
    return tls_lib_load();
}

const char *
tls_load_error()
{
    return tls_lib_error();
}

void
tls_context_free()
{
    if (context)
        tls_lib.SSL_CTX_free(context);
    context = nullptr;
}

unsigned char *
tls_cipher_text(ssl_st *ssl)
{
    const SSL_CIPHER *cipher = tls_lib.SSL_get_current_cipher(ssl);
    if (!cipher)
        return nullptr;
    char text[256];
    std::snprintf(text, sizeof text, "%d-bit %s %s",
                  tls_lib.SSL_CIPHER_get_bits(cipher, nullptr),
                  tls_lib.SSL_get_version(ssl),
                  tls_lib.SSL_CIPHER_get_name(cipher));
    return str_dup(text);
}
