// fuzz/url_fuzz.cpp: url_split and url_join on arbitrary bytes.
//
// The input (up to its first NUL) is split, joined against a fixed base,
// and also taken as typed text; every result is split again and freed.
// Whatever the bytes, nothing may crash and mem_total must come back to
// where it started.
#include "fuzz/fuzz.h"
#include "net/url.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

static const unsigned char *const fuzz_base =
    as_bytes("http://u:p@h:81/a/b;p?q#f");

static void
exercise(unsigned char *url)
{
    int scheme_len, user_len, password_len, host_len, port_len, data_len;
    const unsigned char *user, *password, *host, *port, *data, *post;
    if (!url_split(url, &scheme_len, &user, &user_len, &password, &password_len,
                   &host, &host_len, &port, &port_len, &data, &data_len,
                   &post)) {
        // Every part lies inside the URL, end and all.
        const unsigned char *end = url + std::strlen(as_chars(url));
        if (scheme_len < 0 || url + scheme_len > end)
            std::abort();
        const struct {
            const unsigned char *at;
            int len;
        } parts[] = {{user, user_len},
                     {password, password_len},
                     {host, host_len},
                     {port, port_len},
                     {data, data_len}};
        for (const auto &part : parts)
            if (part.at
                    ? part.at < url || part.len < 0 || part.at + part.len > end
                    : part.len != 0)
                std::abort();
        if (post && (post <= url || post > end))
            std::abort();
        (void)url_port(url);
        if (unsigned char *key = url_host_key(url))
            mem_free(key);
    }
    const unsigned char *name;
    int name_len;
    url_file_name(url, &name, &name_len);

    unsigned char *joined = url_join(fuzz_base, url);
    if (joined) {
        (void)url_split(joined);
        mem_free(joined);
    }
    unsigned char *typed = url_from_user_input(url, "/home/fuzz");
    if (typed) {
        (void)url_split(typed);
        mem_free(typed);
    }
    unsigned char *fragment = url_cut_fragment(url);
    if (fragment)
        mem_free(fragment);
    url_normalize(url);
}

extern "C" int
LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    if (size > 4096)
        return 0;
    error_pause = false;
    long start = mem_total;
    unsigned char *url = mem_dup(bytes, static_cast<int>(size));
    if (!url)
        return 0;
    exercise(url);
    mem_free(url);
    if (mem_total != start)
        std::abort();
    return 0;
}
