// net/tls_lib.h: the TLS library, loaded when the first session needs it.
//
// Most runs never speak TLS, and a program linked against libssl and
// libcrypto pays for relocating them at every start. So the program is
// not linked against them: tls_lib_load opens libssl with dlopen (which
// brings libcrypto along) and fills `tls_lib`, a table of the functions
// the program calls, with their prototypes from the headers it was
// compiled against. The soname comes from the same headers, so the table
// always matches the library it is filled from.
//
// No member of tls_lib may be called before tls_lib_load has returned
// true; a session exists only after that, so code holding one may call
// freely. A failure (the library or one of its functions missing) is kept
// for the rest of the run, with its reason in tls_lib_error. The library
// stays loaded until the process ends. Main thread only.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

// Every library function the program calls, one per row. Calls written
// as the headers' macros go to the functions the macros expand to:
// SSL_CTX_set_min_proto_version and SSL_CTX_set_mode to SSL_CTX_ctrl,
// SSL_set_tlsext_host_name to SSL_ctrl.
#define ZEMTA_TLS_FUNCTIONS(X)                                                 \
    X(ERR_clear_error)                                                         \
    X(ERR_peek_error)                                                          \
    X(ERR_reason_error_string)                                                 \
    X(SSL_CIPHER_get_bits)                                                     \
    X(SSL_CIPHER_get_name)                                                     \
    X(SSL_CTX_ctrl)                                                            \
    X(SSL_CTX_free)                                                            \
    X(SSL_CTX_new)                                                             \
    X(SSL_CTX_set_default_verify_paths)                                        \
    X(SSL_CTX_set_options)                                                     \
    X(SSL_CTX_set_verify)                                                      \
    X(SSL_connect)                                                             \
    X(SSL_ctrl)                                                                \
    X(SSL_free)                                                                \
    X(SSL_get0_param)                                                          \
    X(SSL_get_current_cipher)                                                  \
    X(SSL_get_error)                                                           \
    X(SSL_get_shutdown)                                                        \
    X(SSL_get_verify_result)                                                   \
    X(SSL_get_version)                                                         \
    X(SSL_has_pending)                                                         \
    X(SSL_new)                                                                 \
    X(SSL_read)                                                                \
    X(SSL_set1_host)                                                           \
    X(SSL_set_fd)                                                              \
    X(SSL_set_hostflags)                                                       \
    X(SSL_write)                                                               \
    X(TLS_client_method)                                                       \
    X(X509_VERIFY_PARAM_set1_ip_asc)                                           \
    X(X509_verify_cert_error_string)

struct tls_functions {
#define ZEMTA_TLS_MEMBER(name) decltype(&::name) name = nullptr;
    ZEMTA_TLS_FUNCTIONS(ZEMTA_TLS_MEMBER)
#undef ZEMTA_TLS_MEMBER
};

extern tls_functions tls_lib;

// True once the library is loaded and every row of the table is filled;
// only the first call (or the first after the test hook) does the work.
[[nodiscard]] bool tls_lib_load();

// Why the library could not be loaded ("libssl.so.3: cannot open shared
// object file: ..."), or null when it was loaded or not yet tried.
const char *tls_lib_error();

// Test hook: the next tls_lib_load opens `soname` instead (null: the
// library the program was compiled against) and tries anew. Frees the
// TLS context first, since it belongs to the library being replaced.
void tls_lib_test_hook(const char *soname);
