// The cookie store: what is accepted, what is sent back, and the file.
#include "config/default.h"
#include "net/cookies.h"
#include "net/http_date.h"
#include "support/leak_check.h"
#include "support/test_files.h"

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace {

// Each test has its own configuration directory, so the file the store
// writes is the test's.
class cookies_test : public leak_checked {
  protected:
    temp_dir made{"cookie-test"};
    scoped_env env;
    std::string home = made.path;

    void SetUp() override
    {
        leak_checked::SetUp();
        ASSERT_NE(home, "");
        env.set("HOME", home);
        env.set("CONFIG_DIR", std::nullopt);
        get_config_home();
        ASSERT_NE(config_home, nullptr);
        cookies_load();
    }

    void TearDown() override
    {
        cookies_free();
        free_config_home();
        leak_checked::TearDown();
    }

    static void set(const char *url, const char *value)
    {
        EXPECT_EQ(cookie_store_header(as_bytes(url), as_bytes(value)), 0);
    }
    static void set(const char *url, const std::string &value)
    {
        set(url, value.c_str());
    }

    // The Cookie line a request to `url` gets, without its CR LF.
    static std::string sent(const char *url)
    {
        int len;
        unsigned char *s = str_new(&len);
        cookie_add_header(&s, &len, as_bytes(url));
        std::string r = as_chars(s);
        mem_free(s);
        if (r.size() >= 2 && r.substr(r.size() - 2) == "\r\n")
            r.resize(r.size() - 2);
        return r;
    }

    std::string file() const
    {
        std::ifstream f(home + "/.zemta/cookies", std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
};

const char FUTURE[] = "Fri, 01 Jan 2100 00:00:00 GMT";

} // namespace

TEST_F(cookies_test, accepted_domains_and_malformed_headers)
{
    struct {
        const char *url;
        const char *header;
        bool stored;
    } const cases[] = {
        {"http://www.example.com/", "a=1; domain=example.com", true},
        {"http://www.example.com/", "a=1; domain=.example.com", true},
        {"http://www.example.co.uk/", "a=1; domain=co.uk", false},
        {"http://www.example.com/", "a=1; domain=com", false},
        {"http://www.example.com/", "a=1; domain=other.com", false},
        // Ending with the domain's text is not being inside the domain.
        {"http://badexample.com/", "a=1; domain=example.com", false},
        // Without a domain attribute any host keeps its own cookies.
        {"http://localhost/", "a=1", true},
        {"http://127.0.0.1:8080/", "a=1", true},
        // An address is no domain: its end names no other machines.
        {"http://10.0.0.1/", "a=1; domain=0.0.1", false},
        {"http://10.0.0.1/", "a=1; domain=10.0.0.1", true},
        {"http://10.0.0.1/", "a=1; domain=.10.0.0.1", true},
        {"http://h/", "novalue", false},
        {"http://h/", "=v", false},
        {"http://h/", "n=", true}, // An empty value is a value.
        {"http://h/", "a b=c", false},
        {"http://h/", "a=b c", false},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(std::string(tc.url) + " " + tc.header);
        cookies_load(); // Empty: nothing was saved with an expiry.
        set(tc.url, tc.header);
        EXPECT_EQ(!list_is_empty(&all_cookies), tc.stored);
    }
}

TEST_F(cookies_test, paths_are_completed_and_matched_as_prefixes)
{
    set("http://h.example.com/dir/page.html?x=1", "auto=1");
    set("http://h.example.com/", "docs=1; path=docs");
    cookie *docs = list_entry<cookie>(all_cookies.next);
    cookie *automatic = list_entry<cookie>(docs->link.next);
    EXPECT_STREQ(as_chars(docs->path), "/docs/");
    EXPECT_STREQ(as_chars(automatic->path), "/dir/");

    EXPECT_EQ(sent("http://h.example.com/dir/x"), "Cookie: auto=1");
    EXPECT_EQ(sent("http://h.example.com/docs/a"), "Cookie: docs=1");
    EXPECT_EQ(sent("http://h.example.com/docs"), "");
    EXPECT_EQ(sent("http://h.example.com/"), "");
}

TEST_F(cookies_test, same_name_replaces_and_newest_is_sent_first)
{
    set("http://h/", "a=1");
    set("http://h/", "b=2");
    set("http://h/", "a=3");
    EXPECT_EQ(sent("http://h/x"), "Cookie: a=3; b=2");
}

TEST_F(cookies_test, host_only_and_domain_cookies_reach_the_right_hosts)
{
    set("http://www.example.com/", "dom=1; domain=example.com");
    set("http://www.example.com/", "own=1");
    set("http://localhost/", "local=1");
    EXPECT_EQ(sent("http://www.example.com/"), "Cookie: own=1; dom=1");
    EXPECT_EQ(sent("http://a.www.example.com/"), "Cookie: dom=1");
    EXPECT_EQ(sent("http://example.com/"), "Cookie: dom=1");
    EXPECT_EQ(sent("http://xexample.com/"), "");
    EXPECT_EQ(sent("http://localhost:81/"), "Cookie: local=1");
    EXPECT_EQ(sent("http://sub.localhost/"), "");
}

TEST_F(cookies_test, secure_cookies_go_over_https_only)
{
    set("https://h/", "s=1; secure");
    set("https://h/", "p=1");
    EXPECT_EQ(sent("https://h/"), "Cookie: p=1; s=1");
    EXPECT_EQ(sent("http://h/"), "Cookie: p=1");
}

TEST_F(cookies_test, expired_cookies_are_deleted_when_they_would_be_sent)
{
    {
        std::ofstream f(home + "/.zemta/cookies", std::ios::binary);
        f << "old 1 h /  1 0\nlater 1 h /  4102444800 0\n";
    }
    cookies_load();
    set("http://h/", "keep=1");
    EXPECT_EQ(sent("http://h/"), "Cookie: keep=1; later=1");
    int count = 0;
    for (cookie *c : list_range<cookie>(&all_cookies)) {
        (void)c;
        count++;
    }
    EXPECT_EQ(count, 2); // "old" is gone.
    EXPECT_EQ(file(), "later 1 h /  4102444800 0\n");
}

// When a cookie expires: Max-Age in seconds from now before any Expires,
// the date of Expires in any of the forms servers write, or at the end of
// the run when neither can be read. A cookie already expired when it
// comes is not stored.
TEST_F(cookies_test, expiry_from_max_age_and_expires)
{
    enum { SESSION, AT, FROM_NOW, NOT_STORED };
    const std::string future = FUTURE;
    struct {
        std::string header;
        int kind;
        long long seconds;
    } const cases[] = {
        {"m=1; Max-Age=3600", FROM_NOW, 3600},
        {"m=1; max-age=3600; expires=Thu, 01 Jan 1970 00:00:00 GMT", FROM_NOW,
         3600},
        {"m=1; expires=" + future + "; max-age=60", FROM_NOW, 60},
        {"m=1; max-age= 60 ", FROM_NOW, 60},
        {"m=1; max-age=99999999999999999999999", AT, HTTP_DATE_MAX},
        {"m=1; expires=" + future, AT, 4102444800},
        {"m=1; expires=Wed, 18-Apr-07 22:50:12 GMT; max-age=1", FROM_NOW, 1},
        {"m=1; expires=Thu Jan  1 00:00:00 2099", AT, 4070908800},
        {"m=1; expires=1 jan 2099 00:00:00", AT, 4070908800},
        // Not a number, not a date: the attribute is left out.
        {"m=1; max-age=soon; expires=" + future, AT, 4102444800},
        {"m=1; max-age=+60", SESSION, 0},
        {"m=1; max-age=6o", SESSION, 0},
        {"m=1; max-age=", SESSION, 0},
        {"m=1; expires=whenever", SESSION, 0},
        {"m=1; max-age=0", NOT_STORED, 0},
        {"m=1; max-age=-1; expires=" + future, NOT_STORED, 0},
        {"m=1; expires=Thu, 01 Jan 1970 00:00:00 GMT", NOT_STORED, 0},
        {"m=1; expires=Wed, 18-Apr-07 22:50:12 GMT", NOT_STORED, 0},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.header);
        cookies_load();
        long long before = std::time(nullptr);
        set("http://h/", tc.header);
        long long after = std::time(nullptr);
        if (tc.kind == NOT_STORED) {
            EXPECT_TRUE(list_is_empty(&all_cookies));
            continue;
        }
        ASSERT_FALSE(list_is_empty(&all_cookies));
        long long expires = list_entry<cookie>(all_cookies.next)->expires;
        if (tc.kind == FROM_NOW) {
            EXPECT_GE(expires, before + tc.seconds);
            EXPECT_LE(expires, after + tc.seconds);
        } else {
            EXPECT_EQ(expires, tc.kind == AT ? tc.seconds : 0);
        }
        EXPECT_EQ(sent("http://h/"), "Cookie: m=1");
    }
}

// A server deletes a cookie by sending it again already expired, most
// often with an empty value: the cookie of that name, domain and path
// goes from the store and the file, and no other.
TEST_F(cookies_test, an_expired_cookie_deletes_the_stored_one)
{
    const std::string hour = "; max-age=3600";
    set("http://www.example.com/", "k=1" + hour);
    set("http://www.example.com/p/x", "d=1; path=/p" + hour);
    set("http://www.example.com/", "s=1; domain=example.com" + hour);
    set("http://www.example.com/", "t=1");
    const struct {
        const char *url;
        const char *header;
        const char *left; // What a request to /p/ gets afterwards.
    } steps[] = {
        {"http://www.example.com/", "d=; max-age=0",
         "Cookie: t=1; s=1; d=1; k=1"}, // Another path.
        {"http://evil.com/", "k=; max-age=0; domain=www.example.com",
         "Cookie: t=1; s=1; d=1; k=1"}, // Not the server's to delete.
        {"http://www.example.com/", "k=; max-age=0; domain=example.com",
         "Cookie: t=1; s=1; d=1; k=1"}, // Another domain.
        {"http://www.example.com/", "d=; max-age=0; path=/p/",
         "Cookie: t=1; s=1; k=1"},
        {"http://a.example.com/", "s=; Max-Age=-1; domain=.example.com",
         "Cookie: t=1; k=1"},
        {"http://WWW.example.com/", "k=; expires=Thu, 01 Jan 1970 00:00:00 GMT",
         "Cookie: t=1"},
        {"http://www.example.com/", "t=gone; max-age=0", ""},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(std::string(step.url) + " " + step.header);
        set(step.url, step.header);
        EXPECT_EQ(sent("http://www.example.com/p/"), step.left);
        // The file says the same as the store, without the session cookie.
        std::string in_file = file();
        for (const char *name : {"k", "d", "s"})
            EXPECT_EQ(in_file.find(std::string(name) + " 1 ") !=
                          std::string::npos,
                      std::string(step.left).find(std::string(name) + "=1") !=
                          std::string::npos)
                << name << " in " << in_file;
    }
    EXPECT_TRUE(list_is_empty(&all_cookies));
    EXPECT_EQ(file(), "");
}

TEST_F(cookies_test, an_empty_value_is_kept_and_sent_as_it_came)
{
    set("http://h/", "e=; max-age=3600");
    set("http://h/", "s=");
    EXPECT_EQ(sent("http://h/"), "Cookie: s=; e=");
    std::string line = file();
    ASSERT_EQ(line.rfind("e  h /  ", 0), 0u) << line;
    cookies_load();
    EXPECT_EQ(sent("http://h/"), "Cookie: e=");
    cookies_save();
    EXPECT_EQ(file(), line);
}

// 10.0.0.1 and 127.0.0.1 end alike but share nothing: a cookie of an
// address goes back to that address only, also one read from a file that
// an earlier run wrote with the address's end as its domain.
TEST_F(cookies_test, an_address_keeps_its_cookies_to_itself)
{
    {
        std::ofstream f(home + "/.zemta/cookies", std::ios::binary);
        f << "old 1 10.0.0.1 / 0.0.1 4102444800 0\n";
    }
    cookies_load();
    set("http://10.0.0.1/", "own=1; domain=10.0.0.1");
    set("http://10.0.0.1/", "wide=1; domain=0.0.1");
    EXPECT_EQ(sent("http://127.0.0.1/"), "");
    EXPECT_EQ(sent("http://1.10.0.0.1/"), "");
    EXPECT_EQ(sent("http://10.0.0.1/"), "Cookie: own=1");
    EXPECT_EQ(sent("http://0.0.1/"), "Cookie: old=1");
    ASSERT_FALSE(list_is_empty(&all_cookies));
    EXPECT_TRUE(list_entry<cookie>(all_cookies.next)->host_only);
}

TEST_F(cookies_test, file_keeps_dated_cookies_in_order_and_privately)
{
    set("http://www.example.com/a/b",
        (std::string("x=1; expires=") + FUTURE + "; domain=example.com; secure")
            .c_str());
    set("http://localhost/", (std::string("y=2; expires=") + FUTURE).c_str());
    set("http://localhost/", "session=3");
    cookies_save();
    EXPECT_EQ(file(), "y 2 localhost /  4102444800 0\n"
                      "x 1 www.example.com /a/ example.com 4102444800 1\n");
    struct stat st;
    ASSERT_EQ(stat((home + "/.zemta/cookies").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    cookies_load();
    EXPECT_EQ(sent("http://localhost/"), "Cookie: y=2");
    EXPECT_EQ(sent("https://www.example.com/a/"), "Cookie: x=1");
    EXPECT_EQ(sent("http://sub.localhost/"), ""); // Still host-only.
    cookies_save();
    EXPECT_EQ(file(), "y 2 localhost /  4102444800 0\n"
                      "x 1 www.example.com /a/ example.com 4102444800 1\n");
}

TEST_F(cookies_test, file_is_never_written_in_part_when_memory_runs_out)
{
    // Longer than one grain of a growable string, so that building the
    // text has to grow it.
    std::string value(300, 'v');
    for (const char *name : {"a", "b"})
        set("http://localhost/",
            (std::string(name) + "=" + value + "; expires=" + FUTURE).c_str());
    cookies_save();
    const std::string whole = file();
    ASSERT_EQ(whole.size(), 2 * (value.size() + 29));
    for_each_allocation_failure([] { cookies_save(); },
                                [&] { EXPECT_EQ(file(), whole); });
}

TEST_F(cookies_test, a_long_path_is_kept_whole_or_the_cookie_is_refused)
{
    // Paths longer than one grain of a growable string, from the URL and
    // from the attribute: a path cut short would widen where the cookie
    // is sent.
    const std::string dir = "/" + std::string(300, 'd') + "/";
    const std::string url = "http://h" + dir + "page";
    const struct {
        const char *name;
        std::string header;
    } rows[] = {{"from the attribute", "p=1; path=" + dir},
                {"from the URL", "u=1"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        for_each_allocation_failure(
            [&] { set(url.c_str(), row.header.c_str()); },
            [&] {
                for (cookie *c : list_range<cookie>(&all_cookies))
                    EXPECT_EQ(as_chars(c->path), dir);
                cookies_free();
            });
    }
}

TEST_F(cookies_test, attributes_are_never_lost_when_memory_runs_out)
{
    const std::string header = std::string("s=1; secure; path=/p/; "
                                           "domain=example.com; expires=") +
                               FUTURE;
    for_each_allocation_failure(
        [&] { set("https://www.example.com/p/x", header.c_str()); },
        [] {
            for (cookie *c : list_range<cookie>(&all_cookies)) {
                EXPECT_TRUE(c->secure);
                EXPECT_STREQ(as_chars(c->path), "/p/");
                EXPECT_FALSE(c->host_only);
                EXPECT_EQ(c->expires, 4102444800);
            }
            cookies_free();
        });
}

TEST_F(cookies_test, a_cookie_line_is_added_whole_or_not_at_all)
{
    // Longer than one grain of a growable string together.
    const std::string a(200, 'a'), b(200, 'b');
    set("http://h/", ("b=" + b).c_str());
    set("http://h/", ("a=" + a).c_str());
    const std::string whole = "Cookie: a=" + a + "; b=" + b + "\r\n";
    std::string line;
    for_each_allocation_failure(
        [&] {
            line.clear();
            int len;
            if (unsigned char *s = str_new(&len)) {
                cookie_add_header(&s, &len, as_bytes("http://h/x"));
                line.assign(as_chars(s), static_cast<std::size_t>(len));
                mem_free(s);
            }
        },
        [&] { EXPECT_TRUE(line.empty() || line == whole) << line; });
}

// The file is split at spaces: a field with a space in it would read back
// as other fields, so a server could write a cookie for another domain
// into it. Such cookies, and those with control bytes, are not taken.
TEST_F(cookies_test, fields_that_would_break_the_file_are_refused)
{
    const std::string dated = std::string("; expires=") + FUTURE;
    const std::string refused[] = {
        "evil=1; path=/x victim.example 4102444800 0" + dated,
        "evil=1; domain=www.example.com 4102444800 0" + dated,
        "evil=1\x1b[2J" + dated,
        "evil=1; path=/\x7f" + dated,
    };
    for (const std::string &value : refused) {
        SCOPED_TRACE(value);
        set("http://www.example.com/", value.c_str());
        EXPECT_TRUE(list_is_empty(&all_cookies));
    }
    set("http://www.example.com/", ("fine=1; path=/a/b" + dated).c_str());
    cookies_save();
    cookies_load();
    EXPECT_EQ(sent("http://victim.example/"), "");
    EXPECT_EQ(sent("http://www.example.com/a/b/c"), "Cookie: fine=1");
    EXPECT_EQ(file(), "fine 1 www.example.com /a/b/  4102444800 0\n");
}

// However many a server sets, the store keeps the newest 50 of a domain,
// 3000 in all, and no cookie larger than 4096 bytes; reading a file that
// holds more keeps its newest ones.
TEST_F(cookies_test, the_store_keeps_to_its_limits)
{
    for (int i = 0; i < 120; i++)
        set("http://a.example.com/",
            ("n" + std::to_string(i) + "=v; expires=" + FUTURE).c_str());
    int count = 0;
    for (cookie *c : list_range<cookie>(&all_cookies)) {
        EXPECT_EQ(std::string(as_chars(c->name)),
                  "n" + std::to_string(119 - count));
        count++;
    }
    EXPECT_EQ(count, 50);

    set("http://a.example.com/", ("big=" + std::string(4092, 'x')).c_str());
    EXPECT_EQ(std::string(as_chars(list_entry<cookie>(all_cookies.next)->name)),
              "big");
    set("http://a.example.com/", ("huge=" + std::string(4092, 'x')).c_str());
    EXPECT_EQ(std::string(as_chars(list_entry<cookie>(all_cookies.next)->name)),
              "big");

    // 70 servers with 50 each: the oldest go once there are 3000.
    for (int h = 0; h < 70; h++)
        for (int i = 0; i < 50; i++)
            set(("http://h" + std::to_string(h) + ".example.com/").c_str(),
                ("c" + std::to_string(i) + "=v; expires=" + FUTURE).c_str());
    count = 0;
    for (cookie *c : list_range<cookie>(&all_cookies)) {
        (void)c;
        count++;
    }
    EXPECT_EQ(count, 3000);
    EXPECT_EQ(sent("http://a.example.com/"), "");
    EXPECT_EQ(sent("http://h9.example.com/"), "");
    EXPECT_NE(sent("http://h10.example.com/"), "");

    // A file with more than 50 of a domain, newest first.
    std::ofstream f(home + "/.zemta/cookies", std::ios::binary);
    for (int i = 59; i >= 0; i--)
        f << "k" << i << " v f.example.com /  4102444800 0\n";
    f.close();
    cookies_load();
    count = 0;
    for (cookie *c : list_range<cookie>(&all_cookies)) {
        EXPECT_EQ(std::string(as_chars(c->name)),
                  "k" + std::to_string(59 - count));
        count++;
    }
    EXPECT_EQ(count, 50);
}
