// net/auth.cpp: Basic credentials, the challenge reader and the store.
#include "net/auth.h"

#include "config/default.h"
#include "net/header.h"
#include "net/url.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

// Credentials kept for one server and realm.
struct auth_entry {
    list_anchor link; // On `entries`, most recently used first.
    // Unique for the life of the process. A caller that was given this number with a header can
    // later tell whether the same login would be sent again.
    int id;
    unsigned char *origin; // "scheme://host:port", in lower case.
    unsigned char *realm;
    unsigned char *user;
    unsigned char *password;
    int source; // 0 a URL or the dialog; 1 + the kind of a proxy option.
};

// The order matters: auth_header_value and auth_proxy_header_value take the first entry of an
// origin whatever its realm, so moving an entry to the front decides which login goes out next.
static list_anchor entries = {&entries, &entries};
// Incremented before use, so the first entry gets 1 and 0 stays free to mean that no stored entry
// was used.
static int last_id;

// The realm of a proxy's last Basic challenge.
struct proxy_challenge {
    list_anchor link; // On `challenges`.
    unsigned char *origin;
    unsigned char *realm;
};

static list_anchor challenges = {&challenges, &challenges};

// The serial of each proxy option's login when the store last took it
// over; -1: not yet.
static int synced_serial[PROXY_KINDS] = {-1, -1};

// "scheme://host:port" of the URL, scheme and host in lower case and the
// port as a number, so that "HTTP://H/" and "http://h:80/" are one server.
static unsigned char *
origin_of(const unsigned char *url)
{
    // A user and password in the URL do not become part of the origin. The result is null when the
    // scheme, host or a positive port is missing or memory runs out; otherwise the caller frees
    // it.
    int port = url_port(url);
    unsigned char *scheme = url_scheme(url);
    unsigned char *host = url_host(url);
    unsigned char *o = nullptr;
    if (scheme && host && *host && port > 0) {
        int len;
        o = str_new(&len);
        if (o) {
            str_add(&o, &len, as_chars(scheme));
            str_add(&o, &len, "://");
            str_add(&o, &len, as_chars(host));
            char p[16];
            std::snprintf(p, sizeof p, ":%d", port);
            str_add(&o, &len, p);
            // Entries are compared with strcmp, so case has to be levelled here, before the string
            // is stored or looked up.
            for (unsigned char *q = o; *q; q++)
                if (*q >= 'A' && *q <= 'Z')
                    *q = static_cast<unsigned char>(*q + 32);
        }
    }
    if (scheme)
        mem_free(scheme);
    if (host)
        mem_free(host);
    return o;
}

// Takes null, which the failure paths rely on. The string must end in a NUL, since its length is
// measured to know how much to overwrite before the memory is given back.
static void
wipe_and_free(unsigned char *s)
{
    if (!s)
        return;
    mem_wipe(s, std::strlen(as_chars(s)));
    mem_free(s);
}

// The entry must be on the list, because it is unlinked first. A half-built entry that was never
// linked has to be freed by hand, as store_entry does.
static void
free_entry(auth_entry *e)
{
    list_remove(&e->link);
    mem_free(e->origin);
    mem_free(e->realm);
    wipe_and_free(e->user);
    wipe_and_free(e->password);
    mem_free(e);
}

// Returns a new NUL-terminated string that the caller frees, or null without memory. No bytes give
// an empty string.
unsigned char *
auth_base64(const unsigned char *bytes, int len)
{
    static constexpr char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Each started group of three bytes takes four characters, plus one for the NUL: 4 bytes need
    // (4 + 2) / 3 * 4 + 1 = 9.
    auto *out = static_cast<unsigned char *>(
        mem_alloc(static_cast<std::size_t>((len + 2) / 3 * 4 + 1)));
    if (!out)
        return nullptr;
    int n = 0;
    for (int i = 0; i < len; i += 3) {
        // Three bytes are packed into 24 bits and cut into four 6-bit digits. "a:b" is 0x613A62,
        // which gives 24, 19, 41, 34 and so "YTpi". Bytes missing at the end count as zero bits.
        unsigned v = static_cast<unsigned>(bytes[i]) << 16;
        if (i + 1 < len)
            v |= static_cast<unsigned>(bytes[i + 1]) << 8;
        if (i + 2 < len)
            v |= bytes[i + 2];
        out[n++] = static_cast<unsigned char>(digits[v >> 18 & 63]);
        out[n++] = static_cast<unsigned char>(digits[v >> 12 & 63]);
        // A group of two bytes ends in one "=", a group of one byte in two: "a:" becomes "YTo=".
        out[n++] =
            static_cast<unsigned char>(i + 1 < len ? digits[v >> 6 & 63] : '=');
        out[n++] =
            static_cast<unsigned char>(i + 2 < len ? digits[v & 63] : '=');
    }
    out[n] = 0;
    return out;
}

// Appends a URL's user or password part, percent-decoded: a name with "@"
// or ":" can only stand in a URL encoded.
static void
add_decoded(unsigned char **s, int *len, const unsigned char *p, int n)
{
    for (int i = 0; i < n; i++) {
        // Both digits must lie within the n bytes, as the part is not NUL-terminated but followed
        // by the rest of the URL. With "a%40b" the test at i = 1 is 3 < 5, and 4 * 16 + 0 = 64
        // adds "@". An incomplete or invalid escape is copied as it stands.
        if (p[i] == '%' && i + 2 < n && hex_digit(p[i + 1]) >= 0 &&
            hex_digit(p[i + 2]) >= 0) {
            str_add_char(s, len,
                         static_cast<unsigned char>(hex_digit(p[i + 1]) * 16 +
                                                    hex_digit(p[i + 2])));
            // Steps over the two digits; the loop itself steps over the "%".
            i += 2;
        } else {
            str_add_char(s, len, p[i]);
        }
    }
}

// "Basic " and the base64 of user ":" password.
static unsigned char *
basic_value(const unsigned char *pair, int len)
{
    // The encoded text is as good as the plain pair, so the caller wipes its pair and this
    // function keeps no reference to it. The result is a new string, or null when memory runs out.
    unsigned char *code = auth_base64(pair, len);
    if (!code)
        return nullptr;
    int n;
    unsigned char *v = str_new(&n);
    if (v) {
        str_add(&v, &n, "Basic ");
        str_add(&v, &n, as_chars(code));
    }
    mem_free(code);
    return v;
}

// Builds the value to send to a server, or returns null when there is nothing to send. The id
// stays 0 when the login comes from the URL itself and is the entry's when it comes from the
// store.
unsigned char *
auth_header_value(const unsigned char *url, int *entry_id)
{
    *entry_id = 0;
    const unsigned char *user, *password;
    int user_len, password_len;
    if (url_split(url, nullptr, &user, &user_len, &password, &password_len))
        return nullptr;
    int len;
    unsigned char *pair = str_new(&len);
    if (!pair)
        return nullptr;
    // A user in the URL wins over the store, even when the password is missing; the pair then ends
    // in the colon.
    if (user) {
        add_decoded(&pair, &len, user, user_len);
        str_add_char(&pair, &len, ':');
        if (password)
            add_decoded(&pair, &len, password, password_len);
    } else {
        unsigned char *origin = origin_of(url);
        auth_entry *found = nullptr;
        if (origin)
            for (auth_entry *e : list_range<auth_entry>(&entries))
                if (!std::strcmp(as_chars(e->origin), as_chars(origin))) {
                    // No realm is known before the server has answered, so the most recently used
                    // entry of the origin is taken.
                    found = e;
                    break;
                }
        if (origin)
            mem_free(origin);
        if (!found) {
            mem_free(pair);
            return nullptr;
        }
        str_add(&pair, &len, as_chars(found->user));
        str_add_char(&pair, &len, ':');
        str_add(&pair, &len, as_chars(found->password));
        *entry_id = found->id;
    }
    unsigned char *v = basic_value(pair, len);
    // The pair holds the password in plain text, so it is overwritten before it is freed.
    mem_wipe(pair, static_cast<std::size_t>(len));
    mem_free(pair);
    return v;
}

// Whether the challenge list at p starts a Basic challenge: the word
// "Basic" followed by a blank, a comma or the end.
static bool
is_basic(const unsigned char *p)
{
    // The character after the word is checked so that a longer scheme name beginning with "Basic"
    // does not match. The comparison stops at a NUL, so p[5] is read only after five characters
    // have matched.
    return !strncasecmp(as_chars(p), "Basic", 5) &&
           (p[5] == 0 || p[5] == ' ' || p[5] == '\t' || p[5] == ',');
}

// The realm parameter's value in the parameters at p (up to the next
// challenge is not told apart: the first realm after "Basic" is its own).
static unsigned char *
realm_after(const unsigned char *p)
{
    int len;
    // Starts out empty, so a challenge without a realm gives "" and not null. Callers can thus
    // tell it from a header with no Basic challenge.
    unsigned char *r = str_new(&len);
    if (!r)
        return nullptr;
    for (; *p; p++) {
        if (strncasecmp(as_chars(p), "realm", 5))
            continue;
        const unsigned char *q = p + 5;
        while (*q == ' ' || *q == '\t')
            q++;
        // The word may occur without being a parameter; the search then goes on from the next
        // character.
        if (*q != '=')
            continue;
        q++;
        while (*q == ' ' || *q == '\t')
            q++;
        if (*q == '"') {
            for (q++; *q && *q != '"'; q++) {
                // A backslash in a quoted value makes the next character literal, so \" adds a
                // quote and does not end the realm. A backslash right before the NUL is kept,
                // which stops the loop from stepping past the end.
                if (*q == '\\' && q[1])
                    q++;
                str_add_char(&r, &len, *q);
            }
        } else {
            for (; *q && *q != ',' && *q != ' ' && *q != '\t'; q++)
                str_add_char(&r, &len, *q);
        }
        break;
    }
    return r;
}

// Goes through each occurrence of the field in the header and returns the realm of the first Basic
// challenge, for the caller to free. Null means none was found, or that memory ran out.
static unsigned char *
basic_realm_in(const unsigned char *head, const char *field)
{
    const unsigned char *cont = nullptr;
    while (unsigned char *v = header_value(head, field, &cont)) {
        // Several challenges may share a line, separated by commas.
        for (const unsigned char *p = v; *p; p++) {
            // The test for the start of the value comes first, so p[-1] is not read before the
            // string. In "Digest x=1, Basic realm=a" the match is at the word after the blank.
            if ((p == v || p[-1] == ' ' || p[-1] == ',') && is_basic(p)) {
                unsigned char *realm = realm_after(p + 5);
                mem_free(v);
                return realm;
            }
        }
        mem_free(v);
    }
    return nullptr;
}

unsigned char *
auth_basic_realm(const unsigned char *head)
{
    return basic_realm_in(head, "WWW-Authenticate");
}

unsigned char *
auth_proxy_basic_realm(const unsigned char *head)
{
    return basic_realm_in(head, "Proxy-Authenticate");
}

static void sync_option_logins();

// The entry for the server and realm, else one for the server kept before
// its realm was known (realm ""); null when there is none.
static auth_entry *
find_entry(const unsigned char *origin, const unsigned char *realm)
{
    auth_entry *unknown = nullptr;
    for (auth_entry *e : list_range<auth_entry>(&entries)) {
        if (std::strcmp(as_chars(e->origin), as_chars(origin)))
            continue;
        if (!std::strcmp(as_chars(e->realm), as_chars(realm)))
            return e;
        // The first such entry is kept, which is the most recently used, while the search goes on
        // for an exact realm.
        if (!*e->realm && !unknown)
            unknown = e;
    }
    return unknown;
}

// Called after a refusal; true means that the request is worth repeating. The entry is moved to
// the front, so that the next auth_header_value or auth_proxy_header_value for this origin picks
// it up.
bool
auth_retry_with_stored(const unsigned char *url, const unsigned char *realm,
                       int sent_id)
{
    const unsigned char *user;
    // The URL's own credentials were sent, and refused.
    if (url_split(url, nullptr, &user) || user)
        return false;
    // Must come before the lookup, so that a login changed in the options is found and one that
    // was replaced is not.
    sync_option_logins();
    unsigned char *origin = origin_of(url);
    if (!origin)
        return false;
    auth_entry *e = find_entry(origin, realm);
    mem_free(origin);
    // The entry that was just refused would only be refused again. A login stored anew for the
    // same realm has a new id and so does get its try.
    if (!e || e->id == sent_id)
        return false;
    list_remove(&e->link);
    list_add_first(&entries, &e->link);
    return true;
}

// Replaces the entry of the same origin and realm and puts the new one at the front. The strings
// are copied, so the caller keeps its own. Returns 0, or -1 when the URL gives no origin or memory
// runs out.
static int
store_entry(const unsigned char *url, const unsigned char *realm,
            const unsigned char *user, const unsigned char *password,
            int source)
{
    unsigned char *origin = origin_of(url);
    if (!origin)
        return -1;
    for (auth_entry *e : list_range<auth_entry>(&entries))
        if (!std::strcmp(as_chars(e->origin), as_chars(origin)) &&
            !std::strcmp(as_chars(e->realm), as_chars(realm))) {
            // The loop must end here, since the entry it stands on has been freed.
            free_entry(e);
            break;
        }
    auto *e = mem_calloc<auth_entry>();
    if (e) {
        // The entry takes over the origin string; on failure it is freed separately below.
        e->origin = origin;
        e->realm = str_dup(realm);
        e->user = str_dup(user);
        e->password = str_dup(password);
    }
    if (!e || !e->realm || !e->user || !e->password) {
        if (e) {
            if (e->realm)
                mem_free(e->realm);
            wipe_and_free(e->user);
            wipe_and_free(e->password);
            mem_free(e);
        }
        mem_free(origin);
        return -1;
    }
    e->id = ++last_id;
    e->source = source;
    list_add_first(&entries, &e->link);
    return 0;
}

int
auth_store(const unsigned char *url, const unsigned char *realm,
           const unsigned char *user, const unsigned char *password)
{
    return store_entry(url, realm, user, password, 0);
}

// Takes over the proxy options' logins that changed since the last time:
// the entry an option gave before goes, and its new login, if it has a
// password, becomes the proxy's most recently used entry.
static void
sync_option_logins()
{
    for (int kind = 0; kind < PROXY_KINDS; kind++) {
        const proxy_login *l = &proxy_logins[kind];
        // The serial is compared instead of the login itself, so an unchanged option costs nothing
        // and does not push its entry back to the front.
        if (l->serial == synced_serial[kind])
            continue;
        for (list_anchor *a = entries.next; a != &entries; a = a->next) {
            auto *e = list_entry<auth_entry>(a);
            if (e->source != kind + 1)
                continue;
            // Steps back before the entry is freed, so that the loop's a->next reads a live link.
            // For the first entry this is the list's anchor, from which the walk goes on with the
            // new first entry.
            a = a->prev;
            free_entry(e);
        }
        // An option without a password or a proxy has nothing to store: its old entry is gone, and
        // the serial is noted below.
        if (l->has_password && l->host_port[0]) {
            int len;
            unsigned char *url = str_new(&len);
            if (!url)
                continue;
            // The scheme is part of the origin, so a proxy's login is kept apart from that of an
            // http server on the same host and port.
            bool whole = str_add(&url, &len, "proxy://") &&
                         str_add(&url, &len, l->host_port) &&
                         str_add_char(&url, &len, '/');
            // The realm is not known yet, so "" is stored, which find_entry accepts for whatever
            // realm the proxy names.
            int r = whole ? store_entry(url, as_bytes(""), as_bytes(l->user),
                                        as_bytes(l->password), kind + 1)
                          : -1;
            mem_free(url);
            // Tried again with the next request.
            if (r < 0)
                continue;
        }
        synced_serial[kind] = l->serial;
    }
}

// Like auth_header_value, but for a proxy: the login comes from the store alone, after the options
// have been brought up to date. The id is set only once the value exists, so a null result goes
// with id 0.
unsigned char *
auth_proxy_header_value(const unsigned char *proxy_url, int *entry_id)
{
    *entry_id = 0;
    sync_option_logins();
    unsigned char *origin = origin_of(proxy_url);
    if (!origin)
        return nullptr;
    auth_entry *found = nullptr;
    for (auth_entry *e : list_range<auth_entry>(&entries))
        if (!std::strcmp(as_chars(e->origin), as_chars(origin))) {
            found = e;
            break;
        }
    mem_free(origin);
    if (!found)
        return nullptr;
    int len;
    unsigned char *pair = str_new(&len);
    if (!pair)
        return nullptr;
    // Cut short, the pair would be a wrong login: nothing is sent then.
    bool whole = str_add(&pair, &len, as_chars(found->user)) &&
                 str_add_char(&pair, &len, ':') &&
                 str_add(&pair, &len, as_chars(found->password));
    unsigned char *v = whole ? basic_value(pair, len) : nullptr;
    mem_wipe(pair, static_cast<std::size_t>(len));
    mem_free(pair);
    if (v)
        *entry_id = found->id;
    return v;
}

static void
free_challenge(proxy_challenge *c)
{
    list_remove(&c->link);
    mem_free(c->origin);
    mem_free(c->realm);
    mem_free(c);
}

static proxy_challenge *
find_challenge(const unsigned char *origin)
{
    for (proxy_challenge *c : list_range<proxy_challenge>(&challenges))
        if (!std::strcmp(as_chars(c->origin), as_chars(origin)))
            return c;
    return nullptr;
}

// Keeps at most one realm for each proxy. A null realm just forgets the earlier one.
void
auth_note_proxy_challenge(const unsigned char *proxy_url,
                          const unsigned char *realm)
{
    unsigned char *origin = origin_of(proxy_url);
    if (!origin)
        return;
    if (proxy_challenge *old = find_challenge(origin))
        free_challenge(old);
    // With a null realm nothing is allocated, and the block below releases the origin and returns.
    auto *c = realm ? mem_calloc<proxy_challenge>() : nullptr;
    unsigned char *copy = c ? str_dup(realm) : nullptr;
    if (!copy) {
        if (c)
            mem_free(c);
        mem_free(origin);
        return;
    }
    // The challenge now owns both strings; free_challenge releases them.
    c->origin = origin;
    c->realm = copy;
    list_add_first(&challenges, &c->link);
}

// Returns a copy for the caller to free, so a later challenge from the same proxy cannot pull it
// away. Null means that none is noted.
unsigned char *
auth_proxy_challenge(const unsigned char *proxy_url)
{
    unsigned char *origin = origin_of(proxy_url);
    if (!origin)
        return nullptr;
    proxy_challenge *c = find_challenge(origin);
    mem_free(origin);
    return c ? str_dup(c->realm) : nullptr;
}

// Moves a login written in a URL into the store. A URL that has no user, or cannot be split,
// counts as success with nothing stored; -1 means the login could not be kept.
int
auth_store_url_credentials(const unsigned char *url)
{
    const unsigned char *user, *password;
    int user_len, password_len;
    if (url_split(url, nullptr, &user, &user_len, &password, &password_len) ||
        !user)
        return 0;
    int ul, pl;
    unsigned char *u = str_new(&ul);
    unsigned char *p = str_new(&pl);
    int r = -1;
    if (u && p) {
        add_decoded(&u, &ul, user, user_len);
        if (password)
            add_decoded(&p, &pl, password, password_len);
        // Stored under the realm "", as no challenge has named one; find_entry falls back to it
        // for a realm without an entry of its own.
        r = auth_store(url, as_bytes(""), u, p);
    }
    // These decoded copies are no longer needed, since store_entry made its own.
    wipe_and_free(u);
    wipe_and_free(p);
    return r;
}

int
auth_count()
{
    int n = 0;
    for ([[maybe_unused]] auth_entry *e : list_range<auth_entry>(&entries))
        n++;
    return n;
}

void
auth_release()
{
    // free_entry unlinks what it frees, so taking the first entry again and again empties the
    // list.
    while (!list_is_empty(&entries))
        free_entry(list_entry<auth_entry>(entries.next));
    while (!list_is_empty(&challenges))
        free_challenge(list_entry<proxy_challenge>(challenges.next));
    // With the entries gone, the options' logins have to count as not taken over, or the next sync
    // would skip them. last_id is left alone, so old ids are not given out again.
    for (int &serial : synced_serial)
        serial = -1;
}
