// net/tls_lib.cpp: loading the TLS library on first use.
#include "net/tls_lib.h"

#include "net/tls.h"

#include <cstdio>
#include <dlfcn.h>

tls_functions tls_lib;

#define ZEMTA_TLS_STRING(x) #x
#define ZEMTA_TLS_SONAME(version) "libssl.so." ZEMTA_TLS_STRING(version)

// libssl of the major version the headers describe: the library keeps its
// ABI within one, and changes the soname when it breaks it.
static const char default_soname[] = ZEMTA_TLS_SONAME(OPENSSL_SHLIB_VERSION);

static const char *soname = default_soname;
static void *handle;
static bool tried;
// The reason of the failed load, kept because dlerror's text lasts only
// until the next call into the loader.
static char load_error[512];

// Fills the table from the opened library; false, with the reason in
// load_error, when a function is missing. dlsym on the library's handle
// also finds libcrypto's functions, since libssl depends on it.
static bool
fill_table()
{
#define ZEMTA_TLS_LOOKUP(name)                                                 \
    {                                                                          \
        void *address = dlsym(handle, #name);                                  \
        if (!address) {                                                        \
            const char *why = dlerror();                                       \
            std::snprintf(load_error, sizeof load_error, "%s",                 \
                          why ? why : #name " is missing");                    \
            return false;                                                      \
        }                                                                      \
        tls_lib.name = reinterpret_cast<decltype(tls_lib.name)>(address);      \
    }
    ZEMTA_TLS_FUNCTIONS(ZEMTA_TLS_LOOKUP)
#undef ZEMTA_TLS_LOOKUP
    return true;
}

bool
tls_lib_load()
{
    if (tried)
        return !load_error[0];
    tried = true;
    handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = dlerror();
        if (why)
            std::snprintf(load_error, sizeof load_error, "%s", why);
        else
            std::snprintf(load_error, sizeof load_error, "%s: cannot be opened",
                          soname);
        return false;
    }
    if (fill_table())
        return true;
    // A half-filled table must not be called into.
    tls_lib = {};
    dlclose(handle);
    handle = nullptr;
    return false;
}

const char *
tls_lib_error()
{
    return load_error[0] ? load_error : nullptr;
}

void
tls_lib_test_hook(const char *name)
{
    tls_context_free();
    if (handle)
        dlclose(handle);
    handle = nullptr;
    tls_lib = {};
    tried = false;
    load_error[0] = 0;
    soname = name ? name : default_soname;
}
