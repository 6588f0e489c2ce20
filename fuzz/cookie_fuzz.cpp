// fuzz/cookie_fuzz.cpp: Set-Cookie values of arbitrary bytes.
//
// The first byte chooses the URL the values came from; the rest is split
// at line feeds into values for cookie_store_header. Afterwards every
// stored cookie must be one the store may hold (fields without spaces or
// control bytes, a path in "/", a domain that matches its server, host-only
// when the server is an address), the store must keep to its limits, the
// Cookie lines built for requests must be single lines, and the cookies
// kept across runs must read back from the file exactly as they were. The
// store is emptied after each input; mem_total must come back to where it
// started.
#include "config/default.h"
#include "fuzz/fuzz.h"
#include "net/cookies.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <strings.h>
#include <tuple>
#include <vector>

namespace {

const char *const urls[] = {
    "http://www.example.com/dir/page.html?x=1",
    "https://a.b.example.co.uk/",
    "http://host/",
    "http://127.0.0.1:8080/a;b?c#d",
    "http://x.org/deep/er/path/",
    "https://user:pw@www.example.com:443/\001post",
    "http://EXAMPLE.com/",
    "http://a.example.com/%20/x",
};

bool
clean(const unsigned char *s)
{
    for (; *s; s++)
        if (*s <= ' ' || *s == 127)
            return false;
    return true;
}

// domain_matches of the store, restated: equal ignoring case, or a longer
// host ending in "." and the domain.
bool
matches(const unsigned char *domain, const unsigned char *host)
{
    std::size_t d = std::strlen(as_chars(domain));
    std::size_t h = std::strlen(as_chars(host));
    if (d == h)
        return !strcasecmp(as_chars(domain), as_chars(host));
    return h > d && host[h - d - 1] == '.' &&
           !strcasecmp(as_chars(host + h - d), as_chars(domain));
}

// A dotted IPv4 address: its cookies are its own.
bool
dotted_address(const unsigned char *host)
{
    const char *last = std::strrchr(as_chars(host), '.');
    last = last ? last + 1 : as_chars(host);
    return *last && std::strspn(last, "0123456789") == std::strlen(last);
}

using kept = std::tuple<std::string, std::string, std::string, std::string,
                        std::string, long long, int, int>;

std::vector<kept>
persistent_cookies(std::time_t now)
{
    std::vector<kept> out;
    for (cookie *c : list_range<cookie>(&all_cookies))
        if (c->expires > now)
            out.emplace_back(
                as_chars(c->name), as_chars(c->value), as_chars(c->server),
                as_chars(c->path), as_chars(c->domain),
                static_cast<long long>(c->expires), c->secure, c->host_only);
    return out;
}

void
check_header_line(const char *url)
{
    int len;
    unsigned char *s = str_new(&len);
    if (!s)
        return;
    cookie_add_header(&s, &len, as_bytes(url));
    if (len) {
        fuzz_check(len > 10 && !std::strncmp(as_chars(s), "Cookie: ", 8));
        fuzz_check(s[len - 2] == '\r' && s[len - 1] == '\n');
        for (int i = 0; i < len - 2; i++)
            fuzz_check(s[i] >= ' ' && s[i] != 127);
    }
    mem_free(s);
}

// The directory the cookie file is saved in, one for the whole run, and
// gone with the file in it when the run exits.
bool
make_store_dir(char *dir)
{
    if (!mkdtemp(dir))
        return false;
    static const char *made;
    made = dir;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(made, ec);
    });
    return true;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1 || size > 1 << 16)
        return 0;
    error_pause = false;
    static char dir[] = "/tmp/zemta-cookie-fuzz-XXXXXX";
    static bool made = make_store_dir(dir);
    if (!made)
        return 0;
    if (!config_home)
        config_home = str_dup((std::string(dir) + "/").c_str());
    long start = mem_total;
    const char *url = urls[data[0] % (sizeof urls / sizeof urls[0])];

    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        std::string value = text.substr(at, nl - at);
        cookie_store_header(as_bytes(url), as_bytes(value.c_str()));
        at = nl + 1;
    }

    int total = 0;
    for (cookie *c : list_range<cookie>(&all_cookies)) {
        total++;
        fuzz_check(*c->name && *c->server && *c->domain);
        fuzz_check(!dotted_address(c->server) || c->host_only);
        for (const unsigned char *f :
             {c->name, c->value, c->server, c->path, c->domain})
            fuzz_check(clean(f));
        std::size_t plen = std::strlen(as_chars(c->path));
        fuzz_check(plen >= 1 && c->path[0] == '/' && c->path[plen - 1] == '/');
        fuzz_check(c->domain[0] != '.');
        fuzz_check(c->host_only
                       ? !strcasecmp(as_chars(c->domain), as_chars(c->server))
                       : matches(c->domain, c->server));
        int in_domain = 0;
        for (cookie *o : list_range<cookie>(&all_cookies))
            in_domain += !strcasecmp(as_chars(o->domain), as_chars(c->domain));
        fuzz_check(in_domain <= 50);
    }
    fuzz_check(total <= 3000);
    for (const char *u : urls)
        check_header_line(u);

    // What is kept across runs reads back as it was.
    std::time_t now = std::time(nullptr);
    std::vector<kept> before = persistent_cookies(now);
    cookies_save();
    cookies_load();
    fuzz_check(persistent_cookies(now) == before);

    cookies_free();
    if (mem_total != start)
        std::abort();
    return 0;
}
