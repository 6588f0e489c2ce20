// URL splitting, the part copies, joining, normalising, typed addresses,
// fragments, file names and the proxy form.
#include "net/file.h"
#include "net/url.h"

#include "config/default.h"
#include "net/http.h"
#include "support/leak_check.h"

#include <cstring>
#include <string>

namespace {

using bytes = const unsigned char *;

// Shortens the casts in the tables below. It yields a view of the same characters, so the literal
// or buffer behind it must outlive the use.
bytes
u8(const char *s)
{
    return as_bytes(s);
}

// A heap string from the allocator as std::string, freed; "(null)" for
// NULL so that a table can expect it.
std::string
take(unsigned char *s)
{
    // A null result becomes text instead of a crash, which also keeps it apart from an empty
    // string: a row expecting "" fails on null, and one expecting "(null)" fails on "".
    if (!s)
        return "(null)";
    // The text is copied out before the block is freed; the other way round would read freed
    // memory. Because this function frees its argument, it may only be given strings the caller
    // owns, not pointers into a URL.
    std::string r = as_chars(s);
    mem_free(s);
    return r;
}

std::string
part(bytes p, int len)
{
    return p ? std::string(as_chars(p), static_cast<std::size_t>(len))
             : "(none)";
}

// Some tests overwrite the global proxy strings, so the fixture saves both before each test and
// puts them back afterwards. Without that, a proxy set by one test would change what proxy_url()
// gives in the next.
class url_test : public leak_checked {
  protected:
    char saved_http_proxy[OPTION_STRING_SIZE];
    char saved_ftp_proxy[OPTION_STRING_SIZE];
    void SetUp() override
    {
        leak_checked::SetUp();
        // The whole array is copied, not just the text up to its terminator. The buffers of the
        // fixture must therefore be at least as large as the globals.
        std::memcpy(saved_http_proxy, http_proxy, sizeof http_proxy);
        std::memcpy(saved_ftp_proxy, ftp_proxy, sizeof ftp_proxy);
    }
    void TearDown() override
    {
        std::memcpy(http_proxy, saved_http_proxy, sizeof http_proxy);
        std::memcpy(ftp_proxy, saved_ftp_proxy, sizeof ftp_proxy);
        // The base class is set up first and torn down last, so everything this fixture does lies
        // inside the span the base class covers.
        leak_checked::TearDown();
    }
};

} // namespace

TEST_F(url_test, split_finds_every_part)
{
    // "-" in a row means: the URL does not split.
    struct {
        const char *url;
        const char *scheme;
        // The defaults let a "-" row stop after two columns. They must not reach the comparisons
        // below, since a std::string cannot be compared with a null pointer.
        const char *user = nullptr, *password = nullptr, *host = nullptr,
                   *port = nullptr, *data = nullptr, *post = nullptr;
    } const cases[] = {
        {"HTTP://Host:81/a/b?x", "HTTP", "(none)", "(none)", "Host", "81",
         "a/b?x", "(none)"},
        {"http://h", "-"},
        {"http://h:80", "-"},
        {"http://h:80a/", "-"},
        {"http://h:/x", "http", "(none)", "(none)", "h", "", "x", "(none)"},
        {"file:foo", "-"},
        {"file://../x", "file", "(none)", "(none)", "(none)", "(none)", "../x",
         "(none)"},
        // Opaque: everything after the slashes is data, POST data too.
        {"file://a@b/c\001p", "file", "(none)", "(none)", "(none)", "(none)",
         "a@b/c\001p", "(none)"},
        {"http://u:p@h/x", "http", "u", "p", "h", "(none)", "x", "(none)"},
        {"http://a:b:c@h/", "http", "a", "b:c", "h", "(none)", "", "(none)"},
        {"ftp://u@h:21/d/", "ftp", "u", "(none)", "h", "21", "d/", "(none)"},
        // The user part ends inside the authority: these name host "h".
        {"http://h/x@y", "http", "(none)", "(none)", "h", "(none)", "x@y",
         "(none)"},
        {"http://u@h/x@y/", "http", "u", "(none)", "h", "(none)", "x@y/",
         "(none)"},
        {"http://h?@evil/", "http", "(none)", "(none)", "h?@evil", "(none)", "",
         "(none)"},
        {"http://h#@evil/", "http", "(none)", "(none)", "h#@evil", "(none)", "",
         "(none)"},
        {"proxy://p:3128/http://u@h/x", "proxy", "(none)", "(none)", "p",
         "3128", "http://u@h/x", "(none)"},
        {"http://h/p\001a=1@2", "http", "(none)", "(none)", "h", "(none)", "p",
         "a=1@2"},
        {"http://h\001post/", "-"},
        {"mailto:joe@example.org", "mailto", "joe", "(none)", "example.org",
         "(none)", "", "(none)"},
        {"telnet:h:23", "telnet", "(none)", "(none)", "h", "23", "", "(none)"},
        {"user:foo", "user", "(none)", "(none)", "foo", "(none)", "", "(none)"},
        // An IPv6 address keeps its brackets; its colons are not a port's.
        {"http://[::1]:8080/x", "http", "(none)", "(none)", "[::1]", "8080",
         "x", "(none)"},
        {"http://u:p@[2001:DB8::a]/", "http", "u", "p", "[2001:DB8::a]",
         "(none)", "", "(none)"},
        {"ftp://[::ffff:127.0.0.1]:21/d/", "ftp", "(none)", "(none)",
         "[::ffff:127.0.0.1]", "21", "d/", "(none)"},
        {"http://[::1]", "-"},
        {"http://[::1/", "-"},
        {"http://[]/", "-"},
        {"http://[::1]x/", "-"},
        {"http://[::g]/", "-"},
        {"http://[::1]:8o/", "-"},
        {"gopher://h/", "-"},
        {"no colon", "-"},
        {"", "-"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.url);
        // All outputs start with values that no row expects. If the splitter left an absent part
        // alone, its pointer would still be "x" and part() would not answer "(none)", so the test
        // also shows that absent parts are cleared.
        int scheme_len = -1, user_len = -1, password_len = -1, host_len = -1,
            port_len = -1, data_len = -1;
        bytes user = u8("x"), password = u8("x"), host = u8("x"),
              port = u8("x"), data = u8("x"), post = u8("x");
        int r = url_split(u8(tc.url), &scheme_len, &user, &user_len, &password,
                          &password_len, &host, &host_len, &port, &port_len,
                          &data, &data_len, &post);
        // Rows that do not split leave the loop here, before their null columns are used.
        if (std::string(tc.scheme) == "-") {
            EXPECT_EQ(r, -1);
            continue;
        }
        ASSERT_EQ(r, 0);
        EXPECT_EQ(std::string(tc.url, static_cast<std::size_t>(scheme_len)),
                  tc.scheme);
        EXPECT_EQ(part(user, user_len), tc.user);
        EXPECT_EQ(part(password, password_len), tc.password);
        EXPECT_EQ(part(host, host_len), tc.host);
        EXPECT_EQ(part(port, port_len), tc.port);
        EXPECT_EQ(part(data, data_len), tc.data);
        // POST data has no length output; it runs to the end of the string.
        EXPECT_EQ(post ? std::string(as_chars(post)) : "(none)", tc.post);
    }
}

// On failure the outputs are reset and not left stale: the host goes from "x" with length 7 to
// null with length 0. Callers may pass null for outputs they do not want, or leave off the
// trailing arguments altogether.
TEST_F(url_test, split_clears_outputs_and_accepts_omitted_ones)
{
    bytes host = u8("x");
    int host_len = 7;
    // This URL fails because http needs a slash after the host, even when no path follows.
    EXPECT_EQ(url_split(u8("http://h"), nullptr, nullptr, nullptr, nullptr,
                        nullptr, &host, &host_len),
              -1);
    EXPECT_EQ(host, nullptr);
    EXPECT_EQ(host_len, 0);
    EXPECT_EQ(url_split(u8("http://h/")), 0);
}

// An empty port and port 0 both fall back to the default of the scheme, and leading zeros are
// skipped, so "00081" is 81. The result 0 belongs to a scheme without a port, such as mailto,
// while -1 means no usable port: an unknown scheme, a URL that does not split, or a number above
// 65535. The row of 23 digits checks that a long number is refused and does not wrap round to a
// valid one.
TEST_F(url_test, port_is_explicit_or_the_scheme_default)
{
    struct {
        const char *url;
        int port;
    } const cases[] = {
        {"HTTP://Host:81/a/b?x", 81},
        {"http://h/", 80},
        {"http://h:/x", 80},
        {"http://h:0/", 80},
        {"http://h:00081/", 81},
        {"https://h/", 443},
        {"proxy://p/", 3128},
        {"finger://h/", 79},
        {"mailto:x@y", 0},
        {"http://h", -1},
        {"http://h:65535/", 65535},
        {"http://h:65536/", -1},
        {"http://[::1]/", 80},
        {"http://[::1]:8080/", 8080},
        {"http://h:99999999999999999999999/", -1},
        {"nope://h/", -1},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.url);
        EXPECT_EQ(url_port(u8(tc.url)), tc.port);
    }
}

// The same port can be allowed for one scheme and refused for another: 79 is fine for finger but
// restricted for http and ftp. For a proxy URL the proxy's own port counts, so the 25 of the URL
// inside it is not seen, and the 25 in the file URL is part of a path. A false result does not
// make a URL usable: port 99999 is not restricted, yet url_port() gives -1 for such numbers.
TEST_F(url_test, ports_of_other_services_are_restricted_but_a_schemes_own)
{
    struct {
        const char *url;
        bool restricted;
    } const cases[] = {
        {"http://h:25/", true},
        {"ftp://h:25/", true},
        {"HTTP://h:6667/x", true},
        {"http://h:21/", true},
        {"http://h:79/", true},
        {"ftp://h:79/", true},
        {"ftp://h:21/", false},
        {"ftp://h/", false},
        {"finger://h:79/", false},
        {"http://h:8080/", false},
        {"http://h:0/", false},
        {"https://h:443/", false},
        {"http://h:99999/", false},
        {"file:///etc/x:25", false},
        {"proxy://p:3128/http://h:25/", false},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.url);
        EXPECT_EQ(url_port_is_restricted(u8(tc.url)), tc.restricted);
    }
}

TEST_F(url_test, part_copies)
{
    struct {
        const char *url;
        const char *scheme, *user, *password, *host, *host_key, *port;
    } const cases[] = {
        {"http://u:p@h:81/x", "http", "u", "p", "h", "u:p@h:81", "81"},
        {"http://h:/x", "http", "(null)", "(null)", "h", "h", "(null)"},
        {"http://h/x@y", "http", "(null)", "(null)", "h", "h", "(null)"},
        {"Ftp://anon@H/", "Ftp", "anon", "(null)", "H", "anon@H", "(null)"},
        {"http://h", "(null)", "(null)", "(null)", "", "(null)", "(null)"},
        {"file:///x", "file", "(null)", "(null)", "", "(null)", "(null)"},
        {"http://u@[::1]:81/", "http", "u", "(null)", "[::1]", "u@[::1]:81",
         "81"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.url);
        bytes url = u8(tc.url);
        EXPECT_EQ(take(url_scheme(url)), tc.scheme);
        EXPECT_EQ(take(url_user(url)), tc.user);
        EXPECT_EQ(take(url_password(url)), tc.password);
        EXPECT_EQ(take(url_host(url)), tc.host);
        EXPECT_EQ(take(url_host_key(url)), tc.host_key);
        EXPECT_EQ(take(url_port_text(url)), tc.port);
    }
    // The name to look up: an IPv6 address without its brackets.
    EXPECT_EQ(take(url_host_name(u8("http://u@[::1]:81/"))), "::1");
    EXPECT_EQ(take(url_host_name(u8("https://H:1/"))), "H");
    EXPECT_EQ(take(url_host_name(u8("http://h"))), "");
    // This result does not go through take(), unlike the copies above: it is not the caller's to
    // free.
    EXPECT_STREQ(as_chars(get_url_data(u8("http://h/a?b"))), "a?b");
    EXPECT_EQ(get_url_data(u8("http://h")), nullptr);
}

TEST_F(url_test, handlers_come_from_the_table_or_the_test_row)
{
    EXPECT_EQ(url_conn_handler(u8("HTTP://h/")), http_handler);
    EXPECT_EQ(url_conn_handler(u8("https://h/")), https_handler);
    EXPECT_EQ(url_conn_handler(u8("proxy://p:1/http://h/")), proxy_handler);
    // Schemes without a connection; mailto's program is registered from
    // above.
    for (const char *url : {"mailto:a@b", "user:x", "test://h/"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(url_conn_handler(u8(url)), nullptr);
        if (std::strncmp(url, "mailto", 6)) {
            EXPECT_EQ(url_session_handler(u8(url)), nullptr);
        }
    }
    // A lambda without captures is needed to convert to a plain function pointer, and it can still
    // reach a static local. The counter is set to zero separately because a static keeps its value
    // if the test is run again in the same process.
    static int mailed;
    mailed = 0;
    // The registration is global, so the handler found here is remembered and put back once the
    // test's own has been called.
    session_handler_fn before = url_session_handler(u8("mailto:a@b"));
    url_register_session_handler(
        "mailto", [](session *, const unsigned char *) { mailed++; });
    // Registered in lower case and looked up in upper case: the scheme is matched without regard
    // to case.
    url_session_handler(u8("MAILTO:a@b"))(nullptr, u8("MAILTO:a@b"));
    EXPECT_EQ(mailed, 1);
    if (before)
        url_register_session_handler("mailto", before);
    EXPECT_EQ(url_conn_handler(u8("FILE:///x")), file_handler);
    static int called;
    called = 0;
    const protocol_desc row = {
        .scheme = "test",
        .default_port = 7,
        .conn_handler = [](connection *) { called++; },
        .needs_slashes = true,
        .needs_slash_after_host = true,
    };
    protocol_table_test_hook(&row);
    EXPECT_EQ(url_port(u8("TEST://h/")), 7);
    EXPECT_EQ(url_split(u8("test://h")), -1);
    conn_handler_fn fn = url_conn_handler(u8("Test://h/"));
    ASSERT_NE(fn, nullptr);
    fn(nullptr);
    EXPECT_EQ(called, 1);
    // The hook was given the address of a local, so it has to let go of the row before the
    // function ends. The URL tried next has its slash after the host, so its failure can only come
    // from the scheme being unknown again.
    protocol_table_test_hook(nullptr);
    EXPECT_EQ(url_split(u8("test://h/")), -1);
}

TEST_F(url_test, join_resolves_references_against_the_base)
{
    struct {
        const char *base, *ref, *result;
    } const cases[] = {
        {"http://h/x/y", "a/../b", "http://h/x/b"},
        {"http://h/x/y", "../../z", "http://h/z"},
        {"http://h/x/y", "/z", "http://h/z"},
        {"http://h/x/y", "", "http://h/x/"},
        {"http://h/x/y", "?q", "http://h/x/?q"},
        {"http://h/p#old", "#top", "http://h/p#top"},
        {"http://h/p\001post", "#top", "http://h/p#top"},
        {"https://h/x", "//other/p", "https://other/p"},
        {"https://h/x", "//other/a/../p", "https://other/a/../p"},
        {"http://h/a;p/b", "c", "http://h/c"},
        {"http://[::1]:81/a/b", "../c", "http://[::1]:81/c"},
        {"http://h/", "http://[::1]", "http://[::1]/"},
        {"http://h/a?x/y", "c", "http://h/c"},
        {"http://h/x/y", "http://h", "http://h/"},
        {"http://h/x/y", "http://h  \t", "http://h/"},
        {"http://h/x/y", "HTTP://o/a/./b", "HTTP://o/a/b"},
        {"http://h/x/y", "mailto:a@b", "mailto:a@b"},
        // A document cannot name a proxy: the reference stays relative.
        {"http://h/x/y", "proxy://evil:3128/http://h/",
         "http://h/x/proxy://evil:3128/http://h/"},
        {"file:///d/e/f", "g", "file:///d/e/g"},
        {"file:///d/e/f", "..\\x", "file:///d\\x"},
        {"file://C:\\dir\\a.html", "b.html", "file://C:\\dir\\b.html"},
        {"http://h/d\\e", "f", "http://h/f"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(std::string(tc.base) + " + " + tc.ref);
        EXPECT_EQ(take(url_join(u8(tc.base), u8(tc.ref))), tc.result);
    }
}

TEST_F(url_test, normalize_removes_dot_segments_of_the_path_only)
{
    struct {
        const char *url, *result;
    } const cases[] = {
        {"http://h/a/./b", "http://h/a/b"},
        {"http://h/./", "http://h/./"},
        {"http://h/a/.", "http://h/a/."},
        {"http://h/a/..", "http://h/a/.."},
        {"http://h/a/b/../../../c", "http://h/c"},
        {"http://h/a/b/..//c", "http://h/a//c"},
        {"http://h/a/../b?x/../y", "http://h/b?x/../y"},
        {"http://h/a/../b#x/./y", "http://h/b#x/./y"},
        {"http://h/a/../b;x/../y", "http://h/b;x/../y"},
        {"http://h/a/../b\001/../post", "http://h/b\001/../post"},
        {"http://h/a/..\\b", "http://h/a/..\\b"},
        {"file:///a/b\\..\\c", "file:///a\\c"},
        {"http://h", "http://h"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.url);
        // The function edits the text in place, so it needs a writable copy and not the literal. A
        // row may hold 63 characters at most, as strcpy() does not check the size.
        char buf[64];
        std::strcpy(buf, tc.url);
        url_normalize(reinterpret_cast<unsigned char *>(buf));
        EXPECT_STREQ(buf, tc.result);
    }
}

// The directory gets a slash only if it does not already end in a separator, so "/home" and
// "/home/" give the same result and "d:\\w\\" gets nothing added. A path that starts with a slash,
// a backslash or a drive letter counts as absolute and is left alone, as is any URL when the
// directory is empty.
TEST_F(url_test, insert_cwd_makes_relative_file_urls_absolute)
{
    struct {
        const char *url, *dir, *result;
    } const cases[] = {
        {"file://x", "/home", "file:///home/x"},
        {"file://x", "/home/", "file:///home/x"},
        {"FILE://x", "d:\\w\\", "file://d:\\w\\x"},
        {"file:///abs", "/home", "file:///abs"},
        {"file://\\\\srv", "/home", "file://\\\\srv"},
        {"file://c:/w", "/home", "file://c:/w"},
        {"file://x", "", "file://x"},
        {"http://h/x", "/home", "http://h/x"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.url);
        // The function takes the address of the pointer because it may replace the string with a
        // longer one. The string must therefore come from the allocator, and only the pointer left
        // in u afterwards may be freed.
        unsigned char *u = str_dup(tc.url);
        url_insert_cwd(&u, tc.dir);
        EXPECT_EQ(take(u), tc.result);
    }
}

// Text without a scheme is sorted by its looks. "example.de" is taken for a host but "readme.txt"
// for a file in the given directory, and an "@" or a leading "ftp." chooses ftp. A relative name
// is joined and then normalised: "../notes" under "/home/u" becomes "/home/u/../notes" and then
// "/home/notes". A colon that fits neither a known scheme nor a recognised host gives null, as in
// "localhost:81".
TEST_F(url_test, typed_text_becomes_a_url)
{
    struct {
        const char *text, *result;
    } const cases[] = {
        {"www.example.org", "http://www.example.org/"},
        {"  www.example.org/a/../b", "http://www.example.org/b"},
        {"example.de", "http://example.de/"},
        {"10.0.0.1", "http://10.0.0.1/"},
        {"ftp.example.com", "ftp://ftp.example.com/"},
        {"FTP.example.com/pub", "ftp://FTP.example.com/pub"},
        {"name@host", "ftp://name@host/"},
        {"u:p@h.org", "ftp://u:p@h.org/"},
        {"readme.txt", "file:///home/u/readme.txt"},
        {"../notes", "file:///home/notes"},
        {"localhost:81", "(null)"},
        {"news:comp.lang", "(null)"},
        {"example.com:81", "http://example.com:81/"},
        {"http://h", "http://h/"},
        {"http://h/a/../b", "http://h/b"},
        {"mailto:joe@x.org", "mailto:joe@x.org"},
        {"[::1]:8080", "http://[::1]:8080/"},
        {"[::1]/a/../b", "http://[::1]/b"},
        {"[::1", "(null)"},
        // A typed proxy URL loses its host: it cannot pick the proxy.
        {"proxy://p:1/http://h/", "proxy:////p:1/http://h/"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.text);
        EXPECT_EQ(take(url_from_user_input(u8(tc.text), "/home/u")), tc.result);
    }
}

TEST_F(url_test, cut_fragment_keeps_post_data)
{
    struct {
        const char *url, *fragment, *rest;
    } const cases[] = {
        {"http://h/p#f\001post", "f", "http://h/p\001post"},
        {"http://h/a#b#c", "c", "http://h/a#b"},
        {"http://h/p#", "", "http://h/p"},
        {"http://h/p", "(null)", "http://h/p"},
        {"http://h/p\001a#b", "(null)", "http://h/p\001a#b"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.url);
        char buf[64];
        std::strcpy(buf, tc.url);
        EXPECT_EQ(
            take(url_cut_fragment(reinterpret_cast<unsigned char *>(buf))),
            tc.fragment);
        EXPECT_STREQ(buf, tc.rest);
    }
    // Without memory for its copy the fragment is still cut off: it must
    // not reach a request.
    char buf[] = "http://h/p#f";
    // The failure is switched on only after the buffer is ready, so that it strikes the copy of
    // the fragment.
    mem_fail_after(1);
    EXPECT_EQ(url_cut_fragment(reinterpret_cast<unsigned char *>(buf)),
              nullptr);
    mem_fail_after(0);
    EXPECT_STREQ(buf, "http://h/p");
}

// The name is a stretch of the URL itself, given by start and length and not terminated. The path
// is cut at "?", "#", ";" or the POST byte before its last slash is sought; otherwise
// "file.tar.gz?x=/y" would give "y".
TEST_F(url_test, file_name_is_the_last_path_segment)
{
    struct {
        const char *url, *name;
    } const cases[] = {
        {"http://h/dir/file.tar.gz?x=/y", "file.tar.gz"},
        {"http://h/dir/", ""},
        {"http://h/a;type=i", "a"},
        {"http://h/a#b/c", "a"},
        {"http://h/a\\b", "a\\b"},
        {"file://C:\\d\\f.txt", "f.txt"},
        {"file:///d/f.txt\001/x", "f.txt"},
        {"http://h", ""},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.url);
        bytes start = nullptr;
        int len = -1;
        url_file_name(u8(tc.url), &start, &len);
        ASSERT_NE(start, nullptr);
        EXPECT_EQ(std::string(as_chars(start), static_cast<std::size_t>(len)),
                  tc.name);
    }
}

TEST_F(url_test, proxy_form_only_for_http_https_and_ftp)
{
    struct {
        const char *http, *ftp, *url, *result;
    } const cases[] = {
        {"", "", "http://h/", "http://h/"},
        {"p:3128", "", "http://h/", "proxy://p:3128/http://h/"},
        {"p:3128", "", "HTTP://h/x\001d", "proxy://p:3128/HTTP://h/x\001d"},
        {"p:3128", "", "http://", "proxy://p:3128/http://"},
        {"p:3128", "", "http:/", "http:/"},
        {"p:3128", "", "https://h/", "proxy://p:3128/https://h/"},
        {"p:3128", "", "https://", "proxy://p:3128/https://"},
        {"", "f:21", "https://h/", "https://h/"},
        {"p:3128", "", "ftp://h/", "ftp://h/"},
        {"", "f:21", "ftp://h/", "proxy://f:21/ftp://h/"},
        {"", "f:21", "file:///x", "file:///x"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(std::string(tc.url) + " via " + tc.http + tc.ftp);
        // Both settings are written for each row, empty ones too, so no row sees the proxy of the
        // one before.
        std::strcpy(http_proxy, tc.http);
        std::strcpy(ftp_proxy, tc.ftp);
        // An unchanged URL must also come back as a copy, because take() frees the result while
        // the table holds literals.
        EXPECT_EQ(take(proxy_url(u8(tc.url))), tc.result);
    }
}

TEST_F(url_test, running_out_of_memory_gives_null_and_leaks_nothing)
{
    // Only the "proxy" row needs this; without it proxy_url() would hand the URL back unwrapped.
    std::strcpy(http_proxy, "p:3128");
    struct {
        const char *name;
        unsigned char *(*run)();
        const char *result;
    } const cases[] = {
        {"join", [] { return url_join(u8("http://h/x/y"), u8("../z")); },
         "http://h/z"},
        {"join absolute",
         [] { return url_join(u8("http://h/x/y"), u8("http://o")); },
         "http://o/"},
        {"typed", [] { return url_from_user_input(u8("a.org"), "/d"); },
         "http://a.org/"},
        {"typed file", [] { return url_from_user_input(u8("f.txt"), "/d"); },
         "file:///d/f.txt"},
        {"typed colon", [] { return url_from_user_input(u8("http:h"), "/d"); },
         "http://h/"},
        {"proxy", [] { return proxy_url(u8("http://h/")); },
         "proxy://p:3128/http://h/"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        // Declared outside both callbacks because the first stores the result and the second
        // judges it.
        std::string got;
        // Either the whole result or none at all.
        for_each_allocation_failure(
            [&] { got = take(tc.run()); },
            [&] { EXPECT_TRUE(got == "(null)" || got == tc.result) << got; });
    }
}

using url_death_test = url_test;

// Each call runs in a child process, which must die with output that matches the pattern. A base
// has to split before it is handed to url_join(); there is no error value to test for.
TEST_F(url_death_test, a_base_that_is_no_url_is_the_callers_fault)
{
    EXPECT_DEATH((void)url_join(u8("nothing"), u8("//h/")),
                 "bad base url: nothing");
    EXPECT_DEATH((void)url_join(u8("http://h"), u8("x")), "bad base url");
}

TEST_F(url_test, typed_address_out_of_memory_fails_instead_of_guessing)
{
    // The first address is complete as typed, while the second still needs its slash added. A
    // failed allocation on the way must not make either look like some other kind of input, such
    // as a file name under "/".
    for (const char *typed : {"http://example.org/a", "http://example.org"}) {
        SCOPED_TRACE(typed);
        unsigned char *whole = url_from_user_input(as_bytes(typed), "/");
        ASSERT_TRUE(whole);
        // The expected text comes from a run without failures and is copied, so that the original
        // can be freed before the failing runs begin.
        std::string expected = as_chars(whole);
        mem_free(whole);
        // The comparison sits in the first callback because the string is freed there, which
        // leaves the second with nothing to do.
        for_each_allocation_failure(
            [&] {
                // Either the address itself or nothing: never another one.
                unsigned char *u = url_from_user_input(as_bytes(typed), "/");
                if (u) {
                    EXPECT_EQ(as_chars(u), expected);
                    mem_free(u);
                }
            },
            [] {});
    }
}
