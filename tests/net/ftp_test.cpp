// The FTP client: the reply reader and the listing converter on their own,
// then whole requests against Debian's vsftpd and pyftpdlib, and against a
// scripted server for the replies that real servers do not give on
// request.
#include "net/ftp.h"

#include "config/default.h"
#include "core/main.h"
#include "core/select.h"
#include "net/cache.h"
#include "net/connect.h"
#include "net/http.h"
#include "net/sched.h"
#include "net/url.h"
#include "support/ftp_servers.h"
#include "support/net_harness.h"
#include "support/run_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// 2020-01-02 03:04:05 UTC: old enough for listings to show the year.
constexpr long site_time = 1577934245;

// Every byte value, then a long run of varied bytes that takes many reads.
std::string
binary_bytes()
{
    std::string s;
    for (int i = 0; i < 256; i++)
        s += static_cast<char>(i);
    unsigned x = 12345;
    while (s.size() < 300000) {
        x = x * 1103515245 + 12345;
        s += static_cast<char>(x >> 16);
    }
    return s;
}

std::string
digits_text()
{
    std::string s;
    for (int i = 0; i < 1000; i++)
        s += "0123456789";
    return s;
}

// What the real servers serve: /pub with a binary file, names that need
// escaping, a name with a space, a symbolic link and a subdirectory.
struct ftp_site {
    temp_dir dir;
    std::string root;
    bool ok = false;

    ftp_site()
    {
        root = dir.path + "/root";
        std::string pub = root + "/pub";
        ok = !dir.path.empty() && mkdir(root.c_str(), 0755) == 0 &&
             mkdir(pub.c_str(), 0755) == 0 &&
             mkdir((pub + "/sub").c_str(), 0755) == 0 &&
             write_site_file(pub + "/data.bin", binary_bytes(), site_time) &&
             write_site_file(pub + "/a&b.txt", "ampersand\n", site_time) &&
             write_site_file(pub + "/two words.txt", "two\n", site_time) &&
             write_site_file(pub + "/digits.txt", digits_text(), site_time) &&
             write_site_file(pub + "/sub/inner.txt", "inner\n", site_time) &&
             symlink("data.bin", (pub + "/link").c_str()) == 0 &&
             set_site_mtime(pub + "/link", site_time) &&
             set_site_mtime(pub + "/sub", site_time) &&
             set_site_mtime(pub, site_time);
        // The directories must not be writable for anyone but their owner.
        chmod(root.c_str(), 0755);
    }
};

// The page vsftpd's listing of /pub/ becomes; a directory's size depends
// on the file system.
std::string
pub_listing(const ftp_site &site)
{
    struct stat st = {};
    stat((site.root + "/pub/sub").c_str(), &st);
    char dir_size[16];
    std::snprintf(dir_size, sizeof dir_size, "%8ld",
                  static_cast<long>(st.st_size));
    return std::string(
               "<html><head><title>/pub/</title></head><body><h2>Directory "
               "/pub/</h2><pre>"
               "-rw-r--r--    1 0        0              10 Jan 02  2020 "
               "<a href=\"a&#38;b.txt\">a&#38;b.txt</a>\n"
               "-rw-r--r--    1 0        0          300000 Jan 02  2020 "
               "<a href=\"data.bin\">data.bin</a>\n"
               "-rw-r--r--    1 0        0           10000 Jan 02  2020 "
               "<a href=\"digits.txt\">digits.txt</a>\n"
               "lrwxrwxrwx    1 0        0               8 Jan 02  2020 "
               "<a href=\"link\">link</a> -&#62; data.bin\n"
               "drwxr-xr-x    2 0        0        ") +
           dir_size +
           " Jan 02  2020 <a href=\"sub/\">sub</a>\n"
           "-rw-r--r--    1 0        0               4 Jan 02  2020 "
           "<a href=\"two words.txt\">two words.txt</a>\n";
}

// The fixture of every FTP test: the anonymous password the servers
// accept, active mode (which the command blocks of most tests show) unless
// a test asks for passive mode, and the FTP options as they were
// afterwards.
class ftp_test : public net_test {
  protected:
    void SetUp() override
    {
        net_test::SetUp();
        std::memcpy(saved_password, ftp_options.anonymous_password,
                    sizeof saved_password);
        std::memcpy(saved_proxy, ftp_proxy, sizeof saved_proxy);
        std::strcpy(ftp_options.anonymous_password, "zemta@test");
        saved_passive = ftp_options.passive;
        ftp_options.passive = 0;
    }
    void TearDown() override
    {
        ftp_options.passive = saved_passive;
        std::memcpy(ftp_options.anonymous_password, saved_password,
                    sizeof saved_password);
        std::memcpy(ftp_proxy, saved_proxy, sizeof saved_proxy);
        net_test::TearDown();
    }

    // Fetches one URL to its end and returns the final state.
    int fetch_to_end(const std::string &url, int cache_mode = 0)
    {
        fetch_probe *p = nullptr;
        EXPECT_TRUE(run([&] { p = &fetch(url, cache_mode); })) << url;
        return p ? p->stat.state : 0;
    }

  private:
    char saved_password[OPTION_STRING_SIZE];
    char saved_proxy[OPTION_STRING_SIZE];
    int saved_passive = 1;
};

bool
has_prefix(const std::string &s, const std::string &prefix)
{
    return s.rfind(prefix, 0) == 0;
}

} // namespace

// ---------------------------------------------------------------------
// The reply reader

class ftp_response_test : public leak_checked {
  protected:
    connection c{};
    rx_buffer *b = nullptr;

    void SetUp() override
    {
        leak_checked::SetUp();
        c.timeout_timer = -1;
    }
    // The buffer holding `text`, as the transport leaves it.
    void fill(const std::string &text)
    {
        b = static_cast<rx_buffer *>(
            mem_alloc(sizeof(rx_buffer) + text.size() + 4));
        ASSERT_NE(b, nullptr);
        *b = {};
        b->capacity = static_cast<int>(text.size());
        b->length = static_cast<int>(text.size());
        std::memcpy(rx_data(b), text.data(), text.size());
        rx_data(b)[b->length] = 0;
    }
    std::string held() const
    {
        return std::string(reinterpret_cast<const char *>(rx_data(b)),
                           static_cast<std::size_t>(b->length));
    }
    void TearDown() override
    {
        clear_receive_timeout(&c);
        if (b)
            mem_free(b);
        leak_checked::TearDown();
    }
};

TEST_F(ftp_response_test, codes_modes_and_what_stays_in_the_buffer)
{
    struct {
        const char *name;
        std::string text;
        int mode;
        int code;
        std::string rest;
    } const cases[] = {
        {"one line", "220 Ready.\r\nnext", 0, 220, "next"},
        {"not ended", "220 Ready.", 0, 0, "220 Ready."},
        {"code alone", "200\r\n", 0, 200, ""},
        {"bare line feeds", "230-a\n230 ok\n200 x\n", 0, 230, "200 x\n"},
        {"preliminary skipped", "150 Opening.\r\n226 Done.\r\n", 0, 226, ""},
        {"preliminary waits", "150 Opening.\r\n226 Do", 0, 0, "226 Do"},
        {"preliminary returned", "150 Opening.\r\n226 Done.\r\n", 1, 150,
         "226 Done.\r\n"},
        {"peek", "150 Opening.\r\n226 Done.\r\n", 2, 150,
         "150 Opening.\r\n226 Done.\r\n"},
        {"several lines",
         "220-first\r\n 220 inside\r\n220-more\r\n220 last\r\nx", 0, 220, "x"},
        {"several lines, end not yet", "220-first\r\n221 other\r\n", 0, 0,
         "220-first\r\n221 other\r\n"},
        {"several lines peeked", "150-a\r\n150 b\r\n", 2, 150,
         "150-a\r\n150 b\r\n"},
        {"two digits", "20 short\r\n", 0, -1, "20 short\r\n"},
        {"four digits", "2000 long\r\n", 0, -1, "2000 long\r\n"},
        {"below 100", "099 low\r\n", 0, -1, "099 low\r\n"},
        {"letters", "OK then\r\n", 0, -1, "OK then\r\n"},
        {"empty line", "\r\n", 0, -1, "\r\n"},
        {"digit then letter", "2x0 x\r\n", 0, -1, "2x0 x\r\n"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        fill(tc.text);
        EXPECT_EQ(ftp_response(&c, b, tc.mode), tc.code);
        EXPECT_EQ(held(), tc.rest);
        EXPECT_GE(c.timeout_timer, 0) << "the receive time-out is armed";
        mem_free(b);
        b = nullptr;
    }
}

TEST_F(ftp_response_test, a_reply_that_never_ends_is_malformed)
{
    for (const std::string &start :
         {std::string("220 "), std::string("220-a\r\n")}) {
        SCOPED_TRACE(start);
        std::string text = start + std::string(1048577, 'x');
        fill(text);
        EXPECT_EQ(ftp_response(&c, b, 0), -1);
        mem_free(b);
        b = nullptr;
        // Just below the limit it still waits.
        fill(start + std::string(1048000, 'x'));
        EXPECT_EQ(ftp_response(&c, b, 0), 0);
        mem_free(b);
        b = nullptr;
    }
}

// ---------------------------------------------------------------------
// The listing page

class ftp_listing_test : public leak_checked {
  protected:
    const unsigned char *url = as_bytes("ftp://listing.test/dir/");
    cache_entry_rec *e = nullptr;

    void SetUp() override
    {
        leak_checked::SetUp();
        ASSERT_EQ(cache_get_or_create(url, &e), 0);
    }
    void TearDown() override
    {
        cache_shrink(true);
        leak_checked::TearDown();
    }
    std::string page() { return cached_text(as_chars(url)); }
};

TEST_F(ftp_listing_test, lines_become_links_with_unsafe_bytes_escaped)
{
    const std::string date = " 1 0 0 6 Dec 22 05:47 ";
    struct {
        const char *name;
        std::string line;
        std::string html;
    } const cases[] = {
        {"file", "-rw-r--r--" + date + "f.txt\r\n",
         "-rw-r--r--" + date + "<a href=\"f.txt\">f.txt</a>\n"},
        {"directory", "drwxr-xr-x" + date + "sub\r\n",
         "drwxr-xr-x" + date + "<a href=\"sub/\">sub</a>\n"},
        {"symbolic link", "lrwxrwxrwx" + date + "link -> f.txt\n",
         "lrwxrwxrwx" + date + "<a href=\"link\">link</a> -&#62; f.txt\n"},
        {"ampersand", "-rw-r--r--" + date + "a&b.txt\n",
         "-rw-r--r--" + date + "<a href=\"a&#38;b.txt\">a&#38;b.txt</a>\n"},
        {"markup and quotes", "-rw-r--r--" + date + "x\"><b>'\n",
         "-rw-r--r--" + date +
             "<a href=\"x&#34;&#62;&#60;b&#62;&#39;\">"
             "x&#34;&#62;&#60;b&#62;&#39;</a>\n"},
        {"control bytes", "-rw-r--r--" + date + "\x1b[2J\x01\n",
         "-rw-r--r--" + date +
             "<a href=\"&#27;&#91;2J&#1;\">&#27;&#91;2J&#1;</a>\n"},
        {"bytes above 127", "-rw-r--r--" + date + "\xc3\xa9t\xc3\xa9\n",
         "-rw-r--r--" + date +
             "<a href=\"&#195;&#169;t&#195;&#169;\">"
             "&#195;&#169;t&#195;&#169;</a>\n"},
        {"name with spaces", "-rw-r--r--" + date + "two  words.txt\n",
         "-rw-r--r--" + date +
             "<a href=\"two  words.txt\">two  words.txt</a>\n"},
        {"name with a colon", "-rw-r--r--" + date + "mailto:x\n",
         "-rw-r--r--" + date + "<a href=\"./mailto:x\">mailto:x</a>\n"},
        {"total line", "total 12\r\n", "total 12\n"},
        {"blank line", "   \r\n", "   \n"},
        {"empty line", "\r\n", "\n"},
        {"other form, last word", "12-22-25  05:47AM  <DIR>  sub\r\n",
         "12-22-25  05:47AM  &#60;DIR&#62;  <a href=\"sub\">sub</a>\n"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        cache_clear_entry(e);
        std::int64_t pos = 0;
        int column = 0;
        int used =
            ftp_listing_to_html(e, &pos, &column, as_bytes(tc.line.c_str()),
                                static_cast<int>(tc.line.size()), false);
        EXPECT_EQ(used, static_cast<int>(tc.line.size()));
        EXPECT_EQ(page(), tc.html);
        EXPECT_EQ(pos, static_cast<int>(tc.html.size()));
    }
}

TEST_F(ftp_listing_test, the_name_column_carries_over_to_later_lines)
{
    // The first line teaches where names start; the second line's name
    // has a space, which its last word alone would cut.
    std::string data = "12-22-25  05:47AM                 6 f.txt\r\n"
                       "12-22-25  05:47AM                 7 my file.txt\r\n"
                       "total 2\r\n";
    std::int64_t pos = 0;
    int column = 0;
    ASSERT_EQ(ftp_listing_to_html(e, &pos, &column, as_bytes(data.c_str()),
                                  static_cast<int>(data.size()), true),
              static_cast<int>(data.size()));
    EXPECT_EQ(column, 36);
    EXPECT_EQ(page(), "12-22-25  05:47AM                 6 <a "
                      "href=\"f.txt\">f.txt</a>\n"
                      "12-22-25  05:47AM                 7 <a "
                      "href=\"my file.txt\">my file.txt</a>\n"
                      "total 2\n");
}

TEST_F(ftp_listing_test,
       partial_lines_wait_unless_last_or_longer_than_the_buffer)
{
    std::string data = "drwxr-xr-x 2 0 0 6 Dec 22 05:47 sub\r\n"
                       "-rw-r--r-- 1 0 0 6 Dec 22 05:47 f.t";
    std::int64_t pos = 0;
    int column = 0, fresh = 0;
    int used =
        ftp_listing_to_html(e, &pos, &column, as_bytes(data.c_str()),
                            static_cast<int>(data.size()), false, &fresh);
    EXPECT_EQ(used, static_cast<int>(data.find('\n')) + 1);
    EXPECT_EQ(fresh, 1);
    // The rest, completed, as the data connection's end.
    std::string rest = data.substr(static_cast<std::size_t>(used)) + "xt";
    EXPECT_EQ(ftp_listing_to_html(e, &pos, &column, as_bytes(rest.c_str()),
                                  static_cast<int>(rest.size()), true),
              static_cast<int>(rest.size()));
    EXPECT_EQ(page(),
              "drwxr-xr-x 2 0 0 6 Dec 22 05:47 <a href=\"sub/\">sub</a>\n"
              "-rw-r--r-- 1 0 0 6 Dec 22 05:47 <a "
              "href=\"f.txt\">f.txt</a>\n");

    // Converting the same lines again at the same place stores nothing new.
    pos = 0;
    fresh = 0;
    ftp_listing_to_html(e, &pos, &column, as_bytes(data.c_str()),
                        static_cast<int>(data.size()), false, &fresh);
    EXPECT_EQ(fresh, 0);

    // A line that fills the whole buffer cannot wait for its end.
    cache_clear_entry(e);
    std::string full(FTP_BUFFER_SIZE, 'x');
    pos = 0;
    column = 0;
    EXPECT_EQ(ftp_listing_to_html(e, &pos, &column, as_bytes(full.c_str()),
                                  FTP_BUFFER_SIZE, false),
              FTP_BUFFER_SIZE);
    EXPECT_TRUE(has_prefix(page(), "<a href=\"xxx"));
    // Lines before a partial one leave it waiting even in a full buffer.
    std::string mixed = "total 1\n" + std::string(FTP_BUFFER_SIZE - 8, 'y');
    pos = 0;
    EXPECT_EQ(ftp_listing_to_html(e, &pos, &column, as_bytes(mixed.c_str()),
                                  FTP_BUFFER_SIZE, false),
              8);
}

TEST_F(ftp_listing_test, escaping_keeps_only_plain_bytes)
{
    unsigned char *s;
    int len;
    s = str_new(&len);
    ASSERT_NE(s, nullptr);
    const char text[] = "aZ09 -.:;_/&<>\"'#%\x7f\xff";
    html_escape_ftp(&s, &len, as_bytes(text),
                    static_cast<int>(sizeof text - 1));
    EXPECT_STREQ(as_chars(s), "aZ09 -.:;_&#47;&#38;&#60;&#62;&#34;&#39;&#35;"
                              "&#37;&#127;&#255;");
    mem_free(s);
}

// ---------------------------------------------------------------------
// vsftpd

TEST_F(ftp_test, vsftpd_source_of_files_listings_and_failures)
{
    ftp_site site;
    ASSERT_TRUE(site.ok);
    vsftpd_server server(site.root, {"zemta@test", "zemta"});
    if (!server.ok())
        GTEST_SKIP() << server.why();
    std::string base = server.base();
    struct {
        const char *name;
        std::string url;
        std::string out;
        std::string err;
    } const cases[] = {
        {"binary file", base + "/pub/data.bin", binary_bytes(), ""},
        {"through the link", base + "/pub/link", binary_bytes(), ""},
        {"name with an ampersand", base + "/pub/a&b.txt", "ampersand\n", ""},
        {"named login",
         "ftp://ftp:zemta@127.0.0.1:" + std::to_string(server.port()) +
             "/pub/a&b.txt",
         "ampersand\n", ""},
        {"listing", base + "/pub/", pub_listing(site), ""},
        {"directory without its slash", base + "/pub", pub_listing(site), ""},
        {"empty directory", base + "/pub/sub/",
         "<html><head><title>/pub/sub/</title></head><body><h2>Directory "
         "/pub/sub/</h2><pre>-rw-r--r--    1 0        0               6 Jan "
         "02  2020 <a href=\"inner.txt\">inner.txt</a>\n",
         ""},
        {"missing file", base + "/pub/missing", "", "File not found\n"},
        {"missing directory", base + "/nothing/", "", "File not found\n"},
        {"bad password",
         "ftp://anonymous:wrong@127.0.0.1:" + std::to_string(server.port()) +
             "/pub/a&b.txt",
         "", "Bad FTP login\n"},
        {"no such user",
         "ftp://user1:secret@127.0.0.1:" + std::to_string(server.port()) +
             "/pub/a&b.txt",
         "", "Bad FTP login\n"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        program_result r = run_zemta({"-no-connect", "-ftp.anonymous-password",
                                      "zemta@test", "-source", tc.url});
        EXPECT_TRUE(r.out == tc.out) << r.out.substr(0, 2000);
        EXPECT_EQ(r.err, tc.err);
        EXPECT_EQ(r.exit_code, tc.err.empty() ? 0 : EXIT_DUMP_FAILED);
    }
}

TEST_F(ftp_test, vsftpd_gets_one_block_and_reuses_the_login)
{
    ftp_site site;
    ASSERT_TRUE(site.ok);
    vsftpd_server server(site.root, {"zemta@test"});
    if (!server.ok())
        GTEST_SKIP() << server.why();
    std::string base = server.base();
    EXPECT_EQ(fetch_to_end(base + "/pub/a&b.txt"), ST_OK);
    EXPECT_EQ(scheduler_info(INFO_IDLE_SOCKETS), 1);
    EXPECT_EQ(fetch_to_end(base + "/pub/"), ST_OK);
    EXPECT_EQ(scheduler_info(INFO_IDLE_SOCKETS), 1);
    EXPECT_EQ(cached_text(base + "/pub/a&b.txt"), "ampersand\n");
    EXPECT_EQ(cached_text(base + "/pub/"), pub_listing(site));
    auto got = server.commands();
    ASSERT_EQ(got.size(), 9u) << ::testing::PrintToString(got);
    EXPECT_EQ(got[0], "USER anonymous");
    EXPECT_EQ(got[1], "PASS <password>");
    EXPECT_EQ(got[2], "TYPE I");
    EXPECT_TRUE(has_prefix(got[3], "PORT 127,0,0,1,")) << got[3];
    EXPECT_EQ(got[4], "RETR /pub/a&b.txt");
    // The second request: no login on the same connection.
    EXPECT_EQ(got[5], "TYPE A");
    EXPECT_TRUE(has_prefix(got[6], "PORT 127,0,0,1,")) << got[6];
    EXPECT_EQ(got[7], "CWD /pub/");
    EXPECT_EQ(got[8], "LIST");
}

TEST_F(ftp_test, vsftpd_resumes_from_the_cached_beginning)
{
    ftp_site site;
    ASSERT_TRUE(site.ok);
    vsftpd_server server(site.root, {"zemta@test"});
    if (!server.ok())
        GTEST_SKIP() << server.why();
    std::string url = server.base() + "/pub/digits.txt";
    std::string text = digits_text();
    cache_entry_rec *e;
    ASSERT_EQ(cache_get_or_create(as_bytes(url.c_str()), &e), 0);
    ASSERT_EQ(cache_add_data(e, 0, as_bytes(text.c_str()), 1234), 1);
    EXPECT_EQ(fetch_to_end(url), ST_OK);
    EXPECT_EQ(cached_text(url), text);
    auto got = server.commands();
    ASSERT_EQ(got.size(), 6u) << ::testing::PrintToString(got);
    EXPECT_EQ(got[4], "REST 1234");
    EXPECT_EQ(got[5], "RETR /pub/digits.txt");
}

TEST_F(ftp_test, vsftpd_answering_user_at_once_needs_no_password)
{
    ftp_site site;
    ASSERT_TRUE(site.ok);
    vsftpd_server server(site.root, {"zemta@test"}, true);
    if (!server.ok())
        GTEST_SKIP() << server.why();
    EXPECT_EQ(fetch_to_end(server.base() + "/pub/two words.txt"), ST_OK);
    EXPECT_EQ(cached_text(server.base() + "/pub/two words.txt"), "two\n");
}

// ---------------------------------------------------------------------
// pyftpdlib

TEST_F(ftp_test, pyftpdlib_user_logins)
{
    ftp_site site;
    ASSERT_TRUE(site.ok);
    pyftpd_server server(site.root);
    if (!server.ok())
        GTEST_SKIP() << server.why();
    std::string at = "@127.0.0.1:" + std::to_string(server.port());
    program_result r = run_zemta(
        {"-no-connect", "-source", "ftp://user1:secret" + at + "/pub/a&b.txt"});
    EXPECT_EQ(r.out, "ampersand\n");
    EXPECT_EQ(r.exit_code, 0);
    r = run_zemta(
        {"-no-connect", "-source", "ftp://user1:wrong" + at + "/pub/a&b.txt"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Bad FTP login\n");
    EXPECT_EQ(r.exit_code, EXIT_DUMP_FAILED);
}

// Over IPv6 the data connection comes from EPSV in passive mode and is
// named with EPRT in active mode (PORT and PASV know only IPv4).
TEST_F(ftp_test, pyftpdlib_over_ipv6)
{
    if (!ipv6_loopback_available())
        GTEST_SKIP() << "no ::1 on this machine";
    ftp_site site;
    ASSERT_TRUE(site.ok);
    pyftpd_server server(site.root, true);
    if (!server.ok())
        GTEST_SKIP() << server.why();
    for (const char *passive : {"1", "0"}) {
        SCOPED_TRACE(passive);
        program_result r =
            run_zemta({"-no-connect", "-ftp.passive", passive, "-source",
                       server.base() + "/pub/a&b.txt"});
        EXPECT_EQ(r.out, "ampersand\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, 0);
        r = run_zemta({"-no-connect", "-ftp.passive", passive, "-source",
                       server.base() + "/pub/"});
        EXPECT_NE(r.out.find("<a href=\"data.bin\">data.bin</a>\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("<a href=\"sub/\">sub</a>\n"), std::string::npos)
            << r.out;
        EXPECT_EQ(r.exit_code, 0);
    }
}

// A .gz file comes decoded, typed by the name before ".gz"; one that stops
// before its gzip data ends is an error that keeps what it held.
TEST_F(ftp_test, pyftpdlib_gzip_files_come_decoded)
{
    temp_dir dir("ftp-gz");
    std::string root = dir.path + "/root";
    std::string big;
    for (int i = 0; big.size() < 200000; i++)
        big += "line " + std::to_string(i) + "\n";
    std::string gz = zlib_coded(big, 31);
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_TRUE(write_site_file(root + "/page.html.gz",
                                zlib_coded("<h1>Zipped</h1>", 31), site_time));
    ASSERT_TRUE(write_site_file(root + "/big.txt.gz", gz, site_time));
    ASSERT_TRUE(write_site_file(root + "/cut.txt.gz",
                                gz.substr(0, gz.size() / 2), site_time));
    ASSERT_TRUE(write_site_file(root + "/plain.gz", "not gzip\n", site_time));
    pyftpd_server server(root);
    if (!server.ok())
        GTEST_SKIP() << server.why();
    struct {
        const char *mode, *file;
        std::string out, err;
    } const cases[] = {
        {"-dump", "page.html.gz", "\n" + std::string(37, ' ') + "Zipped\n", ""},
        {"-source", "big.txt.gz", big, ""},
        {"-source", "plain.gz", "not gzip\n", ""},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.file);
        program_result r =
            run_zemta({"-no-connect", tc.mode, server.base() + "/" + tc.file});
        EXPECT_TRUE(r.out == tc.out) << r.out.substr(0, 200);
        EXPECT_EQ(r.err, tc.err);
        EXPECT_EQ(r.exit_code, 0);
    }
    program_result r =
        run_zemta({"-no-connect", "-source", server.base() + "/cut.txt.gz"});
    EXPECT_GT(r.out.size(), 0u);
    EXPECT_LT(r.out.size(), big.size());
    EXPECT_EQ(big.compare(0, r.out.size(), r.out), 0);
    EXPECT_EQ(r.err, "FTP file error\n");
    EXPECT_EQ(r.exit_code, EXIT_DUMP_FAILED);
}

// pyftpdlib answers PORT only once it has connected, so its replies to a
// block come out of order. Whatever that does to a request, it ends: with
// the right document, or with an FTP error.
TEST_F(ftp_test, pyftpdlib_out_of_order_replies_end_clearly)
{
    ftp_site site;
    ASSERT_TRUE(site.ok);
    pyftpd_server server(site.root);
    if (!server.ok())
        GTEST_SKIP() << server.why();
    const std::vector<std::string> errors = {
        "Bad FTP response\n", "FTP service unavailable\n",
        "Bad FTP login\n",    "FTP PORT command failed\n",
        "File not found\n",   "FTP file error\n"};
    struct {
        const char *path;
        std::string out;
    } const cases[] = {
        {"/pub/data.bin", binary_bytes()},
        {"/pub/", ""},
        {"/pub", ""},
        {"/pub/missing", ""},
        {"/nothing/", ""},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.path);
        program_result r =
            run_zemta({"-no-connect", "-source", server.base() + tc.path}, 60);
        EXPECT_EQ(r.signal, 0) << "the run did not end by itself";
        if (r.exit_code == 0) {
            if (!tc.out.empty())
                EXPECT_TRUE(r.out == tc.out);
            else
                EXPECT_TRUE(has_prefix(r.out, "<html>")) << r.out;
        } else {
            EXPECT_EQ(r.exit_code, EXIT_DUMP_FAILED);
            EXPECT_NE(std::find(errors.begin(), errors.end(), r.err),
                      errors.end())
                << r.err;
        }
    }
}

// ---------------------------------------------------------------------
// The scripted server

namespace {

using ftp_session = script_ftp_server::session;

const std::vector<std::pair<std::string, std::string>> script_files = {
    {"f.txt", "file text\n"},
    {"d/", "-rw-r--r-- 1 0 0 10 Jan 02  2020 f.txt\r\n"},
};

// The answers of a good server with script_files.
void
good_answers(ftp_session &s, const std::string &verb, const std::string &arg)
{
    script_ftp_server::standard_answer(s, verb, arg, script_files);
}

// A server that answers like a good one, except that `verb` is answered
// by `answer`.
script_ftp_server::answer_fn
answer_except(std::string verb, std::function<void(ftp_session &s)> answer)
{
    return [verb, answer](ftp_session &s, const std::string &v,
                          const std::string &arg) {
        if (v == verb)
            answer(s);
        else
            good_answers(s, v, arg);
    };
}

// The same, with `reply` the whole answer to `verb`.
script_ftp_server::answer_fn
answer_except(std::string verb, std::string reply)
{
    return answer_except(std::move(verb),
                         [reply](ftp_session &s) { s.send(reply); });
}

void
pause_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

TEST_F(ftp_test, failure_states_of_every_step)
{
    retries = 1;
    struct {
        const char *name;
        std::string greeting;
        std::string verb;
        std::string reply;
        std::string path;
        int state;
    } const cases[] = {
        {"greeting refuses", "421 Too many users.\r\n", "", "", "/f.txt",
         ST_FTP_UNAVAILABLE},
        {"greeting malformed", "Hello there\r\n", "", "", "/f.txt",
         ST_FTP_BAD_RESPONSE},
        {"greeting of several lines", "220-Welcome\r\n220-to it\r\n220 Go.\r\n",
         "", "", "/f.txt", ST_OK},
        {"user refused", "220 Hi\r\n", "USER", "530 Not you.\r\n", "/f.txt",
         ST_FTP_BAD_LOGIN},
        {"user unavailable", "220 Hi\r\n", "USER", "421 Later.\r\n", "/f.txt",
         ST_FTP_UNAVAILABLE},
        {"user malformed", "220 Hi\r\n", "USER", "3311 pw\r\n", "/f.txt",
         ST_FTP_BAD_RESPONSE},
        {"password refused", "220 Hi\r\n", "PASS", "530 Wrong.\r\n", "/f.txt",
         ST_FTP_BAD_LOGIN},
        {"password unavailable", "220 Hi\r\n", "PASS", "500 What?\r\n",
         "/f.txt", ST_FTP_UNAVAILABLE},
        {"port refused", "220 Hi\r\n", "PORT", "500 No.\r\n", "/f.txt",
         ST_FTP_PORT_FAILED},
        {"directory refused", "220 Hi\r\n", "CWD", "550 No.\r\n", "/d/",
         ST_FTP_FILE_NOT_FOUND},
        {"retrieval fails", "220 Hi\r\n", "RETR", "451 Disk error.\r\n",
         "/f.txt", ST_FTP_FILE_ERROR},
        {"listing refused", "220 Hi\r\n", "LIST", "550 Cannot list.\r\n", "/d/",
         ST_FTP_FILE_ERROR},
        {"type malformed", "220 Hi\r\n", "TYPE", "20 short\r\n", "/f.txt",
         ST_FTP_BAD_RESPONSE},
        {"retrieval malformed", "220 Hi\r\n", "RETR", "1500 x\r\n", "/f.txt",
         ST_FTP_BAD_RESPONSE},
        {"endless reply", "220 Hi\r\n", "TYPE",
         "200 " + std::string(1100000, 'x'), "/f.txt", ST_FTP_BAD_RESPONSE},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        // After its odd reply the server answers nothing more, so that
        // later replies cannot end a reply that is meant to stay open.
        bool said = false;
        script_ftp_server server(
            tc.greeting, [&tc, &said](ftp_session &s, const std::string &v,
                                      const std::string &arg) {
                if (said)
                    return;
                if (v == tc.verb) {
                    s.send(tc.reply);
                    said = true;
                    return;
                }
                good_answers(s, v, arg);
            });
        EXPECT_EQ(fetch_to_end(server.base() + tc.path), tc.state);
        // Only a request that ended well leaves its socket for the next.
        EXPECT_EQ(scheduler_info(INFO_IDLE_SOCKETS), tc.state == ST_OK ? 1 : 0);
        conn_abort_all();
    }
}

// Passive mode asks for a data port with EPSV, then PASV; a server that
// offers neither is told where to connect. The address a PASV reply names
// is not where the data connection goes: the server's own address is.
TEST_F(ftp_test, passive_setup_and_its_fallbacks)
{
    ftp_options.passive = 1;
    auto pasv_to = [](const char *address) {
        return [address](ftp_session &s) {
            int port = s.open_passive();
            s.send("227 Entering Passive Mode (" + std::string(address) + "," +
                   std::to_string(port >> 8) + "," +
                   std::to_string(port & 255) + ").\r\n");
        };
    };
    auto answers = [](std::function<void(ftp_session &)> epsv,
                      std::function<void(ftp_session &)> pasv) {
        return [epsv, pasv](ftp_session &s, const std::string &v,
                            const std::string &arg) {
            if (v == "EPSV")
                epsv(s);
            else if (v == "PASV")
                pasv(s);
            else
                good_answers(s, v, arg);
        };
    };
    auto refuse = [](ftp_session &s) { s.send("500 Not here.\r\n"); };
    auto epsv_ok = [](ftp_session &s) {
        int port = s.open_passive();
        s.send("229 Entering Extended Passive Mode (|||" +
               std::to_string(port) + "|)\r\n");
    };
    auto epsv_garbled = [](ftp_session &s) {
        s.send("229 Entering Extended Passive Mode (|1|2|)\r\n");
    };
    struct {
        const char *name;
        script_ftp_server::answer_fn answer;
        std::vector<std::string> commands; // After USER and PASS.
    } const cases[] = {
        {"EPSV", answers(epsv_ok, refuse), {"TYPE I", "EPSV", "RETR /f.txt"}},
        {"PASV naming this host",
         answers(refuse, pasv_to("127,0,0,1")),
         {"TYPE I", "EPSV", "PASV", "RETR /f.txt"}},
        {"PASV naming another host",
         answers(refuse, pasv_to("192,0,2,7")),
         {"TYPE I", "EPSV", "PASV", "RETR /f.txt"}},
        {"garbled EPSV, then PASV",
         answers(epsv_garbled, pasv_to("10,1,2,3")),
         {"TYPE I", "EPSV", "PASV", "RETR /f.txt"}},
        {"neither: active",
         answers(refuse, refuse),
         {"TYPE I", "EPSV", "PASV", "PORT", "RETR /f.txt"}},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        script_ftp_server server("220 Hi\r\n", tc.answer);
        EXPECT_EQ(fetch_to_end(server.base() + "/f.txt"), ST_OK);
        EXPECT_EQ(cached_text(server.base() + "/f.txt"), "file text\n");
        auto got = server.commands();
        ASSERT_EQ(got.size(), tc.commands.size() + 2)
            << ::testing::PrintToString(got);
        for (std::size_t i = 0; i < tc.commands.size(); i++)
            EXPECT_TRUE(has_prefix(got[i + 2], "1:" + tc.commands[i]))
                << got[i + 2];
        conn_abort_all();
        cache_shrink(true);
    }
}

// Both real servers in passive mode, files and listings; vsftpd's log
// shows the commands, also on the reused control connection.
TEST_F(ftp_test, passive_from_both_servers)
{
    ftp_options.passive = 1;
    ftp_site site;
    ASSERT_TRUE(site.ok);
    vsftpd_server vsftpd(site.root, {"zemta@test"}, false, true);
    if (vsftpd.ok()) {
        std::string base = vsftpd.base();
        EXPECT_EQ(fetch_to_end(base + "/pub/data.bin"), ST_OK);
        EXPECT_EQ(fetch_to_end(base + "/pub/"), ST_OK);
        EXPECT_TRUE(cached_text(base + "/pub/data.bin") == binary_bytes());
        EXPECT_EQ(cached_text(base + "/pub/"), pub_listing(site));
        EXPECT_EQ(
            vsftpd.commands(),
            (std::vector<std::string>{"USER anonymous", "PASS <password>",
                                      "TYPE I", "EPSV", "RETR /pub/data.bin",
                                      "TYPE A", "EPSV", "CWD /pub/", "LIST"}));
        conn_abort_all();
    } else {
        std::printf("vsftpd part skipped: %s\n", vsftpd.why().c_str());
    }
    pyftpd_server pyftpd(site.root);
    if (!pyftpd.ok())
        GTEST_SKIP() << pyftpd.why();
    std::string base = pyftpd.base();
    EXPECT_EQ(fetch_to_end(base + "/pub/data.bin"), ST_OK);
    EXPECT_EQ(fetch_to_end(base + "/pub/"), ST_OK);
    EXPECT_TRUE(cached_text(base + "/pub/data.bin") == binary_bytes());
    std::string listing = cached_text(base + "/pub/");
    EXPECT_NE(listing.find("<a href=\"sub/\">sub</a>\n"), std::string::npos)
        << listing;
    // The program's own default is passive mode; -ftp.passive 0 is active.
    for (const char *passive : {"1", "0"}) {
        SCOPED_TRACE(passive);
        program_result r = run_zemta({"-no-connect", "-ftp.passive", passive,
                                      "-source", base + "/pub/a&b.txt"});
        EXPECT_EQ(r.out, "ampersand\n");
        EXPECT_EQ(r.exit_code, 0);
    }
}

TEST_F(ftp_test, login_text_and_commands_of_a_block)
{
    script_ftp_server server("220 Hi\r\n", good_answers);
    std::string at = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(fetch_to_end("ftp://" + at + "/f.txt"), ST_OK);
    conn_abort_all();
    EXPECT_EQ(fetch_to_end("ftp://user1@" + at + "/d/"), ST_OK);
    conn_abort_all();
    EXPECT_EQ(fetch_to_end("ftp://user1:pw@" + at + "/f.txt"), ST_OK);
    conn_abort_all();
    auto got = server.commands();
    ASSERT_EQ(got.size(), 16u) << ::testing::PrintToString(got);
    std::vector<std::string> expect = {"1:USER anonymous",
                                       "1:PASS zemta@test",
                                       "1:TYPE I",
                                       "",
                                       "1:RETR /f.txt",
                                       "2:USER user1",
                                       "2:PASS zemta@test",
                                       "2:TYPE A",
                                       "",
                                       "2:CWD /d/",
                                       "2:LIST",
                                       "3:USER user1",
                                       "3:PASS pw",
                                       "3:TYPE I",
                                       "",
                                       "3:RETR /f.txt"};
    for (std::size_t i = 0; i < expect.size(); i++) {
        SCOPED_TRACE(i);
        if (expect[i].empty())
            EXPECT_TRUE(has_prefix(got[i].substr(1), ":PORT 127,0,0,1,"))
                << got[i];
        else
            EXPECT_EQ(got[i], expect[i]);
    }
    // A named login's document is an entry of its own.
    EXPECT_EQ(cached_text("ftp://user1:pw@" + at + "/f.txt"), "file text\n");
}

TEST_F(ftp_test, refused_rest_delivers_the_whole_file)
{
    script_ftp_server server("220 Hi\r\n",
                             answer_except("REST", "502 No restarts.\r\n"));
    std::string url = server.base() + "/f.txt";
    cache_entry_rec *e;
    ASSERT_EQ(cache_get_or_create(as_bytes(url.c_str()), &e), 0);
    ASSERT_EQ(cache_add_data(e, 0, as_bytes("file"), 4), 1);
    EXPECT_EQ(fetch_to_end(url), ST_OK);
    EXPECT_EQ(cached_text(url), "file text\n");
    auto got = server.commands();
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[4], "1:REST 4");
}

TEST_F(ftp_test, data_and_final_reply_in_either_order)
{
    for (bool data_first : {true, false}) {
        SCOPED_TRACE(data_first ? "data first" : "reply first");
        script_ftp_server server(
            "220 Hi\r\n", answer_except("RETR", [data_first](ftp_session &s) {
                s.send("150 Here.\r\n");
                if (data_first) {
                    s.send_data("some data");
                    pause_ms(50);
                    s.send("226 Done.\r\n");
                } else {
                    s.send("226 Done.\r\n");
                    pause_ms(50);
                    s.send_data("some data");
                }
            }));
        EXPECT_EQ(fetch_to_end(server.base() + "/f.txt"), ST_OK);
        EXPECT_EQ(cached_text(server.base() + "/f.txt"), "some data");
        conn_abort_all();
    }
}

TEST_F(ftp_test, announced_size_becomes_the_expected_length)
{
    struct {
        const char *reply;
        long restart;
        std::int64_t expected;
    } const cases[] = {
        {"150 Opening f.txt (1234 bytes).\r\n", 0, 1234},
        {"150 Opening dvd.iso (4700000000 bytes).\r\n", 0, 4700000000},
        {"150 Opening (5 bytes) and (7 Bytes)\r\n", 0, 7},
        {"150 Opening (12   byte)\r\n", 0, 12},
        {"150 Opening (99999999999999999999 bytes).\r\n", 0, -1},
        {"150 Opening (0 bytes).\r\n", 0, -1},
        {"150 Opening (12 kbytes).\r\n", 0, -1},
        {"150 Opening (bytes).\r\n", 0, -1},
        {"150 Opening.\r\n", 0, -1},
        {"150 Opening f.txt (1234 bytes).\r\n", 3, -1},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.reply);
        std::atomic<bool> gate{false};
        const char *reply = tc.reply;
        script_ftp_server server(
            "220 Hi\r\n", answer_except("RETR", [&gate, reply](ftp_session &s) {
                s.send(reply);
                std::string data = "some data";
                s.send_data(data.substr(static_cast<std::size_t>(s.restart)),
                            "127.0.0.1", &gate);
                s.send("226 Done.\r\n");
            }));
        std::string url = server.base() + "/f.txt";
        if (tc.restart) {
            cache_entry_rec *e;
            ASSERT_EQ(cache_get_or_create(as_bytes(url.c_str()), &e), 0);
            ASSERT_EQ(cache_add_data(e, 0, as_bytes("som"), 3), 1);
        }
        fetch_probe *p = nullptr;
        std::int64_t seen = -2;
        EXPECT_TRUE(run_loop_until([&] { p = &fetch(url); },
                                   [&] {
                                       if (!gate && p->stat.conn &&
                                           p->stat.state == ST_TRANSFERRING) {
                                           seen = p->stat.conn->expected_length;
                                           gate = true;
                                       }
                                       return p->done();
                                   }));
        EXPECT_EQ(seen, tc.expected);
        EXPECT_EQ(p->stat.state, ST_OK);
        EXPECT_EQ(cached_text(url), "some data");
        conn_abort_all();
        cache_shrink(true);
    }
}

// Anybody may connect to a listening data socket: only the server's own
// address is taken.
TEST_F(ftp_test, data_from_another_address_is_refused)
{
    script_ftp_server server("220 Hi\r\n",
                             answer_except("RETR", [](ftp_session &s) {
                                 s.send("150 Here.\r\n");
                                 s.send_data("forged", "127.0.0.2");
                                 s.send_data("genuine");
                                 s.send("226 Done.\r\n");
                             }));
    EXPECT_EQ(fetch_to_end(server.base() + "/f.txt"), ST_OK);
    EXPECT_EQ(cached_text(server.base() + "/f.txt"), "genuine");
}

TEST_F(ftp_test, silent_or_half_answering_server_ends_in_a_receive_timeout)
{
    receive_timeout = 1;
    retries = 1;
    struct {
        const char *name;
        script_ftp_server::answer_fn answer;
    } const cases[] = {
        {"never answers",
         [](ftp_session &, const std::string &, const std::string &) {}},
        // Every command but the last is answered: the request waits for
        // the reply that never comes.
        {"retrieval never answered",
         answer_except("RETR", [](ftp_session &) {})},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        script_ftp_server server("220 Hi\r\n", tc.answer);
        EXPECT_EQ(fetch_to_end(server.base() + "/f.txt"), ST_RECEIVE_TIMEOUT);
        conn_abort_all();
    }
}

TEST_F(ftp_test, idle_control_connection_reuse_and_its_limits)
{
    // Connection 1 answers twice as told, then times out; connection 2 is
    // a good one.
    int retrievals = 0;
    script_ftp_server server(
        "220 Hi\r\n", [&retrievals](ftp_session &s, const std::string &v,
                                    const std::string &arg) {
            if (s.number == 1 && v == "TYPE" && retrievals == 2) {
                s.send("421 Timeout.\r\n");
                s.close();
                return;
            }
            if (v == "RETR")
                retrievals++;
            good_answers(s, v, arg);
        });
    std::string url = server.base() + "/f.txt";
    EXPECT_EQ(fetch_to_end(url, 3), ST_OK);
    EXPECT_EQ(fetch_to_end(url, 3), ST_OK);
    // The server timed the idle connection out: a new one logs in.
    EXPECT_EQ(fetch_to_end(url, 3), ST_OK);
    EXPECT_EQ(server.accepted(), 2);
    EXPECT_EQ(scheduler_info(INFO_IDLE_SOCKETS), 1);
    auto got = server.commands();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "2:RETR /f.txt");
    conn_abort_all();

    // Replies nobody asked for make the connection unfit for reuse.
    script_ftp_server chatty("220 Hi\r\n",
                             answer_except("RETR", [](ftp_session &s) {
                                 s.send("150 Here.\r\n");
                                 s.send_data("x");
                                 s.send("226 Done.\r\n226 Done again.\r\n");
                             }));
    EXPECT_EQ(fetch_to_end(chatty.base() + "/f.txt"), ST_OK);
    EXPECT_EQ(scheduler_info(INFO_IDLE_SOCKETS), 0);
}

TEST_F(ftp_test, line_breaks_in_the_url_are_refused)
{
    script_ftp_server server("220 Hi\r\n", good_answers);
    std::string at = "127.0.0.1:" + std::to_string(server.port());
    for (const std::string &url :
         {"ftp://" + at + "/f.txt\r\nDELE f.txt", "ftp://" + at + "/d\n/",
          "ftp://us\ner@" + at + "/f.txt"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(fetch_to_end(url), ST_BAD_URL);
    }
    EXPECT_TRUE(server.commands().empty());
}

TEST_F(ftp_test, every_allocation_of_a_fetch_may_fail)
{
    retries = 1;
    script_ftp_server server("220 Hi\r\n", good_answers);
    fetch_with_each_allocation_failing(server.base() + "/f.txt");
    fetch_with_each_allocation_failing(server.base() + "/d/");
    fetch_with_each_allocation_failing(server.base() + "/d");
    // Passive mode, through its fallback to active (the server offers no
    // passive port).
    ftp_options.passive = 1;
    fetch_with_each_allocation_failing(server.base() + "/f.txt");
}

// With the ftp-proxy option an FTP URL is asked of the HTTP proxy whole.
TEST_F(ftp_test, ftp_proxy_gets_the_whole_url)
{
    test_server proxy({{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}}});
    std::string host = "127.0.0.1:" + std::to_string(proxy.port());
    std::strcpy(ftp_proxy, host.c_str());
    EXPECT_EQ(fetch_to_end("ftp://ftp.example.test/pub/f.txt"), ST_OK);
    EXPECT_EQ(cached_text("ftp://ftp.example.test/pub/f.txt"), "ok");
    auto got = proxy.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(has_prefix(got[0].bytes,
                           "GET ftp://ftp.example.test/pub/f.txt HTTP/1.1\r\n"
                           "Host: ftp.example.test\r\n"))
        << got[0].bytes;
}

// What FTP stores is a document of its own: a header the entry got
// through the proxy before must not decide how it is read. A listing has
// its own header; a file has none, so its type comes from its name.
TEST_F(ftp_test, a_direct_fetch_drops_the_header_the_proxy_left)
{
    struct {
        const char *path;
        const char *type; // Null: no header at all.
        const char *start;
    } const cases[] = {
        {"/d/", "text/html", "<html>"},
        {"/f.txt", nullptr, "file text\n"},
    };
    script_ftp_server server("220 Hi\r\n", good_answers);
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.path);
        test_server proxy({{{"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                             "Content-Length: 2\r\n\r\nok"}}});
        std::string url = server.base() + tc.path;
        std::strcpy(ftp_proxy,
                    ("127.0.0.1:" + std::to_string(proxy.port())).c_str());
        EXPECT_EQ(fetch_to_end(url), ST_OK);
        ftp_proxy[0] = 0;
        EXPECT_EQ(fetch_to_end(url, 2), ST_OK);
        cache_entry_rec *e = nullptr;
        ASSERT_EQ(cache_lookup(as_bytes(url.c_str()), &e), 0);
        if (!tc.type) {
            EXPECT_EQ(e->head, nullptr) << as_chars(e->head);
        } else if (unsigned char *type =
                       header_value(e->head, "Content-Type")) {
            EXPECT_STREQ(as_chars(type), tc.type) << as_chars(e->head);
            mem_free(type);
        } else {
            ADD_FAILURE() << "no Content-Type";
        }
        EXPECT_TRUE(has_prefix(cached_text(url), tc.start)) << cached_text(url);
        conn_abort_all();
    }
}
