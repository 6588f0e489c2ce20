// net/cookies.cpp: the cookie store, its domain list and its file.
#include "net/cookies.h"

#include "config/default.h"
#include "net/http.h"
#include "net/http_date.h"
#include "net/url.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <strings.h>

list_anchor all_cookies = {&all_cookies, &all_cookies};

// Every domain that has a cookie: a request to a host that matches none of
// them needs no walk through the cookies.
struct cookie_domain {
    list_anchor link;
    unsigned char *domain;
};

static list_anchor domains = {&domains, &domains};
static int cookie_id_counter;
// Set while the file is read: accepting its cookies must not write it.
static bool loading;

static constexpr const char COOKIES_FILE[] = "cookies";

// What the store keeps at most, the common limits: so many cookies per
// domain and in all, and so many bytes of name and value in one cookie.
inline constexpr int MAX_DOMAIN_COOKIES = 50;
inline constexpr int MAX_COOKIES = 3000;
inline constexpr int MAX_COOKIE_SIZE = 4096;

static void
free_cookie(cookie *c)
{
    for (unsigned char *s : {c->name, c->value, c->server, c->path, c->domain})
        if (s)
            mem_free(s);
    mem_free(c);
}

static bool
ends_with_ignoring_case(const unsigned char *s, std::size_t s_len,
                        const unsigned char *end, std::size_t end_len)
{
    return end_len <= s_len &&
           !strncasecmp(as_chars(s + s_len - end_len), as_chars(end), end_len);
}

// Whether the host is an address rather than a name: an IPv6 address, or
// a last label that is a number, which is how the resolver takes "127.1"
// or "0x7f.0.0.1" as well as the dotted form. No top-level domain is a
// number.
static bool
host_is_address(const unsigned char *host)
{
    if (std::strchr(as_chars(host), ':') || host[0] == '[')
        return true;
    const unsigned char *last = as_bytes(std::strrchr(as_chars(host), '.'));
    last = last ? last + 1 : host;
    if (!*last)
        return false;
    bool hex = last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
    for (const unsigned char *p = hex ? last + 2 : last; *p; p++)
        if (!(hex ? std::isxdigit(*p) : std::isdigit(*p)))
            return false;
    return true;
}

// The host is the domain itself, or a name inside it: longer, ending with
// the domain, with a "." just before that ending. An address is inside no
// domain: the end of 10.0.0.1 is not a domain 0.0.1 that 127.0.0.1 shares.
static bool
domain_matches(const unsigned char *domain, const unsigned char *host)
{
    std::size_t d = std::strlen(as_chars(domain));
    std::size_t h = std::strlen(as_chars(host));
    if (d == h)
        return !strcasecmp(as_chars(domain), as_chars(host));
    return h > d && host[h - d - 1] == '.' && !host_is_address(host) &&
           ends_with_ignoring_case(host, h, domain, d);
}

static cookie_domain *
find_domain(const unsigned char *domain)
{
    for (cookie_domain *d : list_range<cookie_domain>(&domains))
        if (!strcasecmp(as_chars(d->domain), as_chars(domain)))
            return d;
    return nullptr;
}

static void
remove_domain(cookie_domain *d)
{
    list_remove(&d->link);
    mem_free(d->domain);
    mem_free(d);
}

// Takes the cookie out of the store, and its domain out of the domain list
// when no other cookie has it.
static void
drop_cookie(cookie *c)
{
    list_remove(&c->link);
    bool shared = false;
    for (cookie *other : list_range<cookie>(&all_cookies))
        if (!strcasecmp(as_chars(other->domain), as_chars(c->domain)))
            shared = true;
    if (!shared)
        if (cookie_domain *d = find_domain(c->domain))
            remove_domain(d);
    free_cookie(c);
}

// Takes the cookie into the store: it replaces any cookie of the same name
// for the same domain. At the head, or at the tail while loading, so that
// the file (written newest first) reads back in its order.
//
// A server may set as many cookies as it likes, and a page can lead
// through any number of servers: the store keeps at most
// MAX_DOMAIN_COOKIES per domain and MAX_COOKIES in all, and the oldest go
// to make room. While loading, the cookie being read is the oldest.
static void
accept_cookie(cookie *c)
{
    c->id = cookie_id_counter++;
    int total = 0, in_domain = 0;
    cookie *oldest_in_domain = nullptr;
    for (list_anchor *a = all_cookies.next; a != &all_cookies; a = a->next) {
        cookie *old = list_entry<cookie>(a);
        bool same_domain =
            !strcasecmp(as_chars(old->domain), as_chars(c->domain));
        if (!same_domain || strcmp(as_chars(old->name), as_chars(c->name))) {
            total++;
            if (same_domain) {
                in_domain++;
                oldest_in_domain = old;
            }
            continue;
        }
        a = a->prev;
        list_remove(&old->link);
        free_cookie(old);
    }
    if (in_domain >= MAX_DOMAIN_COOKIES || total >= MAX_COOKIES) {
        if (loading) {
            free_cookie(c);
            return;
        }
        if (in_domain >= MAX_DOMAIN_COOKIES) {
            drop_cookie(oldest_in_domain);
            total--;
        }
        if (total >= MAX_COOKIES)
            drop_cookie(list_entry<cookie>(all_cookies.prev));
    }
    if (loading)
        list_add_last(&all_cookies, &c->link);
    else
        list_add_first(&all_cookies, &c->link);
    if (find_domain(c->domain))
        return;
    auto *d = static_cast<cookie_domain *>(mem_alloc(sizeof(cookie_domain)));
    if (!d)
        return;
    d->domain = str_dup(c->domain);
    if (!d->domain) {
        mem_free(d);
        return;
    }
    list_add_first(&domains, &d->link);
    if (!loading)
        cookies_save();
}

static bool
is_cookie_space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// A domain attribute may name the server's own domain but not a whole
// top-level domain: two dots, or one for a name under a generic top-level
// domain.
static bool
domain_has_enough_dots(const unsigned char *d)
{
    std::size_t len = std::strlen(as_chars(d));
    int dots = 0;
    for (std::size_t i = 0; i < len; i++)
        dots += d[i] == '.';
    if (dots >= 2)
        return true;
    if (dots == 1 && len > 4 && d[len - 4] == '.') {
        for (const char *tld :
             {"com", "edu", "net", "org", "gov", "mil", "int"})
            if (!strcasecmp(as_chars(d + len - 3), tld))
                return true;
    }
    return false;
}

// A path that did not come out whole is missing bytes, and a shorter path
// would send the cookie to more of the server: NULL then, as for any other
// lack of memory.
static unsigned char *
whole_path(unsigned char *path, bool whole)
{
    if (!whole) {
        mem_free(path);
        return nullptr;
    }
    return path;
}

// The path of a cookie without a path attribute: the directory of the
// URL's path.
static unsigned char *
default_path(const unsigned char *url)
{
    const unsigned char *data = get_url_data(url);
    int len;
    unsigned char *path = str_new(&len);
    if (!path)
        return nullptr;
    bool whole = str_add_char(&path, &len, '/');
    if (data) {
        int n = 0;
        while (data[n] && data[n] != POST_MARK && data[n] != '#' &&
               data[n] != ';' && data[n] != '?')
            n++;
        whole = whole && str_add_bytes(&path, &len, data, n);
    }
    path = whole_path(path, whole);
    while (path && len > 0 && path[len - 1] != '/')
        path[--len] = 0;
    return path;
}

static unsigned char *
path_from_attribute(const unsigned char *attr)
{
    int len;
    unsigned char *path = str_new(&len);
    if (!path)
        return nullptr;
    bool whole = (attr[0] == '/' || str_add_char(&path, &len, '/')) &&
                 str_add(&path, &len, attr) &&
                 (path[len - 1] == '/' || str_add_char(&path, &len, '/'));
    return whole_path(path, whole);
}

// The fields of a cookie go into the file separated by spaces, one cookie
// a line, and name and value go into request headers: a space or a control
// byte in any of them would let a server write other cookies into the
// file (a path "/x victim.example 4102444800 0" reads back as a cookie
// for victim.example) or lines into a request.
static bool
is_clean_field(const unsigned char *s)
{
    for (; *s; s++)
        if (*s <= ' ' || *s == 127)
            return false;
    return true;
}

// A Max-Age attribute: seconds from now, an optional "-" and digits only.
// Zero or less means at once, which goes to *expiry as the earliest time
// there is; a very large number reaches no further than a date can.
// False when the text is no such number: the attribute is then left out.
static bool
max_age_expiry(const unsigned char *text, std::time_t now, std::time_t *expiry)
{
    const unsigned char *p = text;
    bool negative = *p == '-';
    if (negative)
        p++;
    const unsigned char *digits = p;
    std::time_t seconds = 0;
    for (; std::isdigit(*p); p++)
        if (seconds < HTTP_DATE_MAX)
            seconds = seconds * 10 + (*p - '0');
    while (*p == ' ' || *p == '\t')
        p++;
    if (p == digits || *p)
        return false;
    if (negative || seconds == 0)
        *expiry = std::numeric_limits<std::time_t>::min();
    else
        *expiry =
            seconds >= HTTP_DATE_MAX - now ? HTTP_DATE_MAX : now + seconds;
    return true;
}

// A cookie that arrives already expired is how a server deletes one: the
// stored cookie with its name, domain and path goes, from the file too.
static void
delete_matching(const cookie *c)
{
    for (cookie *old : list_range<cookie>(&all_cookies)) {
        if (!strcmp(as_chars(old->name), as_chars(c->name)) &&
            !strcasecmp(as_chars(old->domain), as_chars(c->domain)) &&
            !strcmp(as_chars(old->path), as_chars(c->path))) {
            cookie_delete(old);
            return; // At most one: a later cookie replaces an earlier.
        }
    }
}

int
cookie_store_header(const unsigned char *url, const unsigned char *value)
{
    const unsigned char *semicolon =
        as_bytes(std::strchr(as_chars(value), ';'));
    int pair_len = semicolon ? static_cast<int>(semicolon - value)
                             : static_cast<int>(std::strlen(as_chars(value)));
    int eq = -1;
    for (int i = 0; i < pair_len; i++) {
        if (is_cookie_space(value[i]))
            return 0;
        if (value[i] == '=' && eq < 0)
            eq = i;
    }
    // The value may be empty ("name="): servers send that to clear one,
    // and it goes back as it came.
    if (eq <= 0 || pair_len > MAX_COOKIE_SIZE)
        return 0;

    cookie *c = mem_calloc<cookie>();
    if (!c)
        return 0;
    c->name = mem_dup(value, eq);
    c->value = mem_dup(value + eq + 1, pair_len - eq - 1);
    c->server = url_host(url);
    unsigned char *expires = header_param(value, "expires");
    unsigned char *max_age = header_param(value, "max-age");
    unsigned char *path = header_param(value, "path");
    unsigned char *domain = header_param(value, "domain");
    int n;
    bool secure = header_param_at(value, "secure", &n);
    // An attribute there but not copied, for want of memory, must not be
    // taken as absent: the cookie would go to other paths or servers, or
    // outlive what the server asked for.
    bool lost = (!expires && header_param_at(value, "expires", &n)) ||
                (!max_age && header_param_at(value, "max-age", &n)) ||
                (!path && header_param_at(value, "path", &n)) ||
                (!domain && header_param_at(value, "domain", &n));
    // Max-Age wins over Expires wherever each stands; one that cannot be
    // read is left out, and without either the cookie is of this run.
    std::time_t now = std::time(nullptr);
    std::time_t expiry = 0;
    bool dated = (max_age && max_age_expiry(max_age, now, &expiry)) ||
                 (expires && http_date_parse(expires, &expiry));
    c->path = path ? path_from_attribute(path) : default_path(url);
    c->host_only = !domain;
    const unsigned char *d = domain ? domain : c->server;
    if (d && *d == '.')
        d++;
    c->domain = d ? str_dup(d) : nullptr;
    c->secure = secure;
    for (unsigned char *t : {expires, max_age, path, domain})
        if (t)
            mem_free(t);
    if (lost || !c->name || !c->value || !c->server || !c->path || !c->domain ||
        !is_clean_field(c->name) || !is_clean_field(c->value) ||
        !is_clean_field(c->server) || !is_clean_field(c->path) ||
        !is_clean_field(c->domain) || !*c->domain) {
        free_cookie(c);
        return 0;
    }

    // An address names one machine: a domain attribute may only repeat it,
    // and the cookie goes back to that address alone.
    if (!c->host_only && host_is_address(c->server)) {
        if (strcasecmp(as_chars(c->domain), as_chars(c->server))) {
            free_cookie(c);
            return 0;
        }
        c->host_only = 1;
    }
    // A domain attribute must name the server or a domain around it, and
    // not a whole top-level domain. A cookie without one belongs to its
    // server alone and needs no such check.
    if (!c->host_only && (!domain_matches(c->domain, c->server) ||
                          !domain_has_enough_dots(c->domain))) {
        free_cookie(c);
        return 0;
    }
    if (dated && expiry <= now) {
        delete_matching(c);
        free_cookie(c);
        return 0;
    }
    c->expires = dated ? expiry : 0;
    accept_cookie(c);
    return 0;
}

void
cookie_delete(cookie *c)
{
    drop_cookie(c);
    cookies_save();
}

int
cookie_add_header(unsigned char **s, int *len, const unsigned char *url)
{
    unsigned char *host = url_host(url);
    if (!host)
        return -1;
    bool known = false;
    for (cookie_domain *d : list_range<cookie_domain>(&domains))
        if (domain_matches(d->domain, host))
            known = true;
    if (!known) {
        mem_free(host);
        return 0;
    }
    unsigned char *scheme = url_scheme(url);
    bool over_tls = scheme && !strcasecmp(as_chars(scheme), "https");
    if (scheme)
        mem_free(scheme);
    // The URL's path with its leading "/", without POST data.
    int path_len;
    unsigned char *path = str_new(&path_len);
    if (!path) {
        mem_free(host);
        return -1;
    }
    str_add_char(&path, &path_len, '/');
    if (const unsigned char *data = get_url_data(url)) {
        int n = 0;
        while (data[n] && data[n] != POST_MARK)
            n++;
        str_add_bytes(&path, &path_len, data, n);
    }

    std::time_t now = std::time(nullptr);
    bool any = false, deleted = false;
    int start = *len;
    bool whole = true;
    for (list_anchor *a = all_cookies.next; a != &all_cookies; a = a->next) {
        cookie *c = list_entry<cookie>(a);
        bool matches = c->host_only
                           ? !strcasecmp(as_chars(c->domain), as_chars(host))
                           : domain_matches(c->domain, host);
        if (!matches || std::strncmp(as_chars(c->path), as_chars(path),
                                     std::strlen(as_chars(c->path))))
            continue;
        if (c->expires && c->expires <= now) {
            // Saved once for all of them, below: a file write for each
            // would make a request with many expired cookies slow.
            a = a->prev;
            drop_cookie(c);
            deleted = true;
            continue;
        }
        if (c->secure && !over_tls)
            continue;
        whole = whole && str_add(s, len, any ? "; " : "Cookie: ") &&
                str_add(s, len, c->name) && str_add_char(s, len, '=') &&
                str_add(s, len, c->value);
        any = true;
    }
    if (any)
        whole = whole && str_add(s, len, "\r\n");
    if (!whole) {
        *len = start;
        (*s)[start] = 0;
    }
    mem_free(path);
    mem_free(host);
    if (deleted)
        cookies_save();
    return whole ? 0 : -1;
}

static void
empty_store()
{
    while (!list_is_empty(&all_cookies)) {
        cookie *c = list_entry<cookie>(all_cookies.next);
        list_remove(&c->link);
        free_cookie(c);
    }
    while (!list_is_empty(&domains))
        remove_domain(list_entry<cookie_domain>(domains.next));
}

// One line of the file: seven fields separated by single spaces.
static void
load_line(unsigned char *line)
{
    unsigned char *field[7];
    int n = 0;
    field[n++] = line;
    for (unsigned char *p = line; *p && n < 7; p++) {
        if (*p == ' ') {
            *p = 0;
            field[n++] = p + 1;
        }
    }
    if (n < 7)
        return;
    cookie *c = mem_calloc<cookie>();
    if (!c)
        return;
    c->name = str_dup(field[0]);
    c->value = str_dup(field[1]);
    c->server = str_dup(field[2]);
    c->path = str_dup(field[3]);
    c->host_only = !*field[4];
    c->domain = str_dup(*field[4] ? field[4] : field[2]);
    c->expires = std::strtoll(as_chars(field[5]), nullptr, 10);
    c->secure = static_cast<int>(std::strtol(as_chars(field[6]), nullptr, 10));
    if (!c->name || !c->value || !c->server || !c->path || !c->domain ||
        !*c->name || !*c->domain || !is_clean_field(c->name) ||
        !is_clean_field(c->value) || !is_clean_field(c->path)) {
        free_cookie(c);
        return;
    }
    accept_cookie(c);
}

void
cookies_load()
{
    empty_store();
    unsigned char *path = config_file_path(COOKIES_FILE);
    if (!path)
        return;
    FILE *f = std::fopen(as_chars(path), "rbe");
    mem_free(path);
    if (!f)
        return;
    loading = true;
    int len;
    unsigned char *line = str_new(&len);
    for (int ch; line && (ch = std::fgetc(f)) != EOF;) {
        if (ch != '\n') {
            if (!str_add_char(&line, &len, static_cast<unsigned char>(ch)))
                break; // Out of memory: keep what was read.
            continue;
        }
        if (len > 0 && line[len - 1] == '\r')
            line[--len] = 0;
        load_line(line);
        len = 0;
        line[0] = 0;
    }
    if (line) {
        if (len > 0)
            load_line(line);
        mem_free(line);
    }
    loading = false;
    std::fclose(f);
}

void
cookies_init()
{
    cookies_load();
}

void
cookies_save()
{
    unsigned char *path = config_file_path(COOKIES_FILE);
    if (!path)
        return;
    int len;
    unsigned char *text = str_new(&len);
    if (!text) {
        mem_free(path);
        return;
    }
    std::time_t now = std::time(nullptr);
    bool whole = true;
    for (cookie *c : list_range<cookie>(&all_cookies)) {
        if (!c->expires || c->expires <= now)
            continue;
        char numbers[64];
        std::snprintf(numbers, sizeof numbers, " %lld %d\n",
                      static_cast<long long>(c->expires), c->secure);
        whole =
            whole && str_add(&text, &len, c->name) &&
            str_add_char(&text, &len, ' ') && str_add(&text, &len, c->value) &&
            str_add_char(&text, &len, ' ') && str_add(&text, &len, c->server) &&
            str_add_char(&text, &len, ' ') && str_add(&text, &len, c->path) &&
            str_add_char(&text, &len, ' ') &&
            (c->host_only || str_add(&text, &len, c->domain)) &&
            str_add(&text, &len, numbers);
    }
    // A text that could not grow has lost bytes; the file it would replace
    // is better kept. Cookies are credentials: the file is the user's alone.
    if (whole)
        write_file_atomically(as_chars(path), text, len, 0600);
    mem_free(text);
    mem_free(path);
}

void
cookies_free()
{
    while (!list_is_empty(&domains))
        remove_domain(list_entry<cookie_domain>(domains.next));
    cookies_save();
    empty_store();
}
