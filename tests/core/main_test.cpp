// The program as a user runs it: output, messages and exit codes.
#include "support/big_body.h"
#include "support/net_harness.h"
#include "support/run_program.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

TEST(program, version_prints_the_version_line)
{
    program_result r = run_zemta({"-version"});
    EXPECT_EQ(r.out, "Zemta 0.3 - Text WWW browser\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
}

TEST(program, help_prints_the_usage_text)
{
    for (const char *option : {"-help", "-h", "-?", "--HELP"}) {
        SCOPED_TRACE(option);
        program_result r = run_zemta({option});
        EXPECT_EQ(r.out, golden("usage.txt", r.out));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, 0);
    }
}

TEST(program, command_line_errors_exit_with_3)
{
    struct {
        std::vector<std::string> args;
        std::string err;
    } const cases[] = {
        {{"-dump", "-source", "u"},
         "Error parsing option -source: Can't use both -dump and -source\n"},
        {{"-max-connections", "0"},
         "Error parsing option -max-connections: Out of range\n"},
        {{"-retries"}, "Error parsing option -retries: Parameter expected\n"},
        {{"one", "two"}, "Unknown option two\n"},
        {{"-frobnicate"}, "Unknown option -frobnicate\n"},
        {{"-dump"}, "URL expected after -dump\n."},
        {{"-source"}, "URL expected after -source\n."},
        {{"--SOURCE", "-no-connect"}, "URL expected after -source\n."},
        {{"-dump-codepage", "klingon", "-dump", "u"},
         "Error parsing option -dump-codepage: Unknown codepage\n"},
        {{"-dump-codepage"},
         "Error parsing option -dump-codepage: Parameter expected\n"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.args[0]);
        program_result r = run_zemta(tc.args);
        EXPECT_EQ(r.err, tc.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.exit_code, 3);
    }
}

// The dump's code page: -dump-codepage (any name or alias, in any case),
// else the locale's, else 7-bit ASCII.
TEST(program, dump_codepage_comes_from_the_option_or_the_locale)
{
    temp_dir dir("dumpcp");
    std::string page = dir.path + "/p.html";
    {
        std::ofstream f(page, std::ios::binary);
        f << "<meta charset=utf-8>caf\xC3\xA9 &#x416; \xE2\x80\x94 "
             "\xE6\x97\xA5";
    }
    // The ideograph shows only in UTF-8: elsewhere it is a "*".
    const std::string stars = "*";
    struct {
        std::vector<std::string> options;
        std::string locale;
        std::string out;
    } const cases[] = {
        {{}, "C", "   cafe Zh - " + stars + "\n"},
        {{}, "POSIX", "   cafe Zh - " + stars + "\n"},
        {{}, "C.UTF-8", "   caf\xC3\xA9 \xD0\x96 \xE2\x80\x94 \xE6\x97\xA5\n"},
        {{}, "no_such_locale.UTF-8", "   cafe Zh - " + stars + "\n"},
        {{"-dump-codepage", "KOI8-R"},
         "C.UTF-8",
         "   cafe \xF6 - " + stars + "\n"},
        {{"-dump-codepage", "latin1"}, "C", "   caf\xE9 Zh - " + stars + "\n"},
        {{"--DUMP-CODEPAGE", "Utf8"},
         "C",
         "   caf\xC3\xA9 \xD0\x96 \xE2\x80\x94 \xE6\x97\xA5\n"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.locale + " " +
                     (tc.options.empty() ? "" : tc.options[1]));
        std::vector<std::string> args = tc.options;
        args.push_back("-dump");
        args.push_back(page);
        program_result r = run_zemta(args, 30, "", "", tc.locale);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, tc.out);
        EXPECT_EQ(r.exit_code, 0);
    }
}

TEST(program, lookup_prints_the_addresses_of_both_families)
{
    for (const char *address : {"127.0.0.1", "::1", "2001:db8::7"}) {
        SCOPED_TRACE(address);
        program_result r = run_zemta({"-lookup", address});
        EXPECT_EQ(r.out, std::string(address) + "\n");
        EXPECT_EQ(r.exit_code, 0);
    }

    program_result r = run_zemta({"-lookup", "no-such-host.invalid"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
    EXPECT_EQ(r.exit_code, 1);
}

TEST(program, leaves_nothing_allocated_at_exit)
{
    // Every run ends through the leak check: a leak would end it with a
    // core-dump signal and the report on stderr instead of an exit code.
    for (std::vector<std::string> args : {std::vector<std::string>{"-version"},
                                          {"-memory-cache-size", "2M", "-dump"},
                                          {"-user-agent", "x", "-help"}}) {
        program_result r = run_zemta(args);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.err.find("Memory leak"), std::string::npos);
    }
}

namespace {

// A scratch directory for the dump tests, removed afterwards.
class dump_test : public ::testing::Test {
  protected:
    temp_dir scratch{"dump-test"};
    const std::string &dir = scratch.path;

    void SetUp() override { ASSERT_FALSE(dir.empty()); }

    void write(const std::string &name, const std::string &bytes) const
    {
        std::ofstream f(dir + "/" + name, std::ios::binary);
        f << bytes;
    }
};

} // namespace

TEST_F(dump_test, dump_follows_a_redirect_to_its_target)
{
    // A directory named without its slash redirects to the name with one;
    // the dump shows the listing found there.
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    write("page.html", "<p>x</p>");
    program_result r = run_zemta({"-dump", "file://" + dir});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.rfind("\nDirectory " + dir + "/\n\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(" sub\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" page.html\n"), std::string::npos) << r.out;
}

TEST_F(dump_test, dump_messages_and_exit_codes)
{
    write("empty.html", "");
    write("page.html", "<title>T</title><h1>Hi</h1>");
    struct {
        std::string arg, out, err;
        int code;
    } const cases[] = {
        {dir + "/page.html", "\n" + std::string(39, ' ') + "Hi\n", "", 0},
        {dir + "/empty.html", "", "", 0},
        {dir + "/missing.html", "", "No such file or directory\n", 1},
        {"http://no-such-host.invalid/", "", "Host not found\n", 1},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.arg);
        program_result r = run_zemta({"-dump", tc.arg});
        EXPECT_EQ(r.out, tc.out);
        EXPECT_EQ(r.err, tc.err);
        EXPECT_EQ(r.exit_code, tc.code);
    }

    // Output that cannot be written fails the run.
    std::string cmd = "HOME='" + dir + "' '" ZEMTA_BINARY "' -dump '" + dir +
                      "/page.html' >/dev/full 2>'" + dir + "/err'";
    int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(file_bytes(dir + "/err"),
              "Error writing to stdout: No space left on device.\n");

    // A source that goes on arriving after the failed write fails it once:
    // the transfer ends there.
    big_body_server server(64 << 20, big_framing::length);
    cmd = "HOME='" + dir + "' '" ZEMTA_BINARY "' -source '" + server.base() +
          "/big' >/dev/full 2>'" + dir + "/err'";
    status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(file_bytes(dir + "/err"),
              "Error writing to stdout: No space left on device.\n");
}

// A local .gz file is shown decoded and typed by the name before ".gz";
// one that is no gzip data, or does not decode, is shown as it is.
TEST_F(dump_test, gzip_files_are_shown_decoded)
{
    write("page.html.gz", zlib_coded("<h1>Hi</h1><p>a &amp; b</p>", 31));
    write("notes.txt.gz", zlib_coded("<b>plain</b>\n", 31));
    std::string cut = zlib_coded("some text\n", 31);
    cut.resize(cut.size() - 4);
    write("cut.txt.gz", cut);
    write("fake.gz", "not gzip\n");
    struct {
        const char *mode, *name;
        std::string out;
    } const cases[] = {
        {"-dump", "page.html.gz",
         "\n" + std::string(39, ' ') + "Hi\n\n   a & b\n"},
        {"-source", "page.html.gz", "<h1>Hi</h1><p>a &amp; b</p>"},
        {"-dump", "notes.txt.gz", "<b>plain</b>\n"},
        {"-source", "cut.txt.gz", cut},
        {"-source", "fake.gz", "not gzip\n"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(std::string(tc.mode) + " " + tc.name);
        program_result r = run_zemta({tc.mode, dir + "/" + tc.name});
        EXPECT_EQ(r.out, tc.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, 0);
    }
}

TEST_F(dump_test, dump_width_sets_the_page_width)
{
    // A centred heading shows the width the page was formatted at, and a
    // paragraph of words longer than the narrowest page wraps at it.
    std::string words;
    for (int i = 0; i < 40; i++)
        words += " word" + std::to_string(i);
    write("page.html", "<h1 align=center>Hi</h1><p>" + words + "</p>");
    struct {
        std::vector<std::string> args;
        int width;
    } const cases[] = {
        {{}, 80},
        {{"-dump-width", "10"}, 10},
        {{"-dump-width", "132"}, 132},
        {{"--DUMP-WIDTH", "1000"}, 1000},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.width);
        std::vector<std::string> args = tc.args;
        args.insert(args.end(), {"-dump", dir + "/page.html"});
        program_result r = run_zemta(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        // The heading stands in the middle of the text width (the page
        // less its margins).
        int text = tc.width - 6;
        EXPECT_EQ(r.out.rfind(
                      "\n" + std::string(3 + (text - 2) / 2, ' ') + "Hi\n", 0),
                  0u)
            << r.out;
        std::size_t widest = 0;
        for (std::size_t at = 0, nl;
             (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
            widest = std::max(widest, nl - at);
        EXPECT_LE(widest, static_cast<std::size_t>(tc.width));
    }
    for (const char *bad : {"9", "1001", "x"}) {
        SCOPED_TRACE(bad);
        program_result r =
            run_zemta({"-dump-width", bad, "-dump", dir + "/page.html"});
        EXPECT_EQ(r.exit_code, 3);
        EXPECT_EQ(r.out, "");
    }
}

// Every page of the documentation installed on this system, dumped by the
// program: each run must end normally, without a sanitizer's or the
// allocator's report. The pages are spread over a few workers.
TEST(dump_corpus, real_documentation_dumps_cleanly)
{
    std::vector<std::string> files = html_files("/usr/share/doc");
    if (files.empty())
        GTEST_SKIP() << "no HTML documentation installed under /usr/share/doc "
                        "(scripts/deps.sh installs python3-doc and "
                        "postgresql-doc)";
    std::atomic<std::size_t> next{0};
    std::mutex lock;
    std::vector<std::string> failures;
    auto worker = [&] {
        for (;;) {
            std::size_t i = next++;
            if (i >= files.size())
                return;
            program_result r = run_zemta({"-dump", files[i]}, 120);
            if (r.exit_code != 0 || !r.err.empty()) {
                std::lock_guard<std::mutex> g(lock);
                failures.push_back(files[i] + ": exit " +
                                   std::to_string(r.exit_code) + " signal " +
                                   std::to_string(r.signal) + "\n" +
                                   r.err.substr(0, 2000));
            }
        }
    };
    unsigned n =
        std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < n; i++)
        workers.emplace_back(worker);
    for (std::thread &t : workers)
        t.join();
    for (const std::string &f : failures)
        ADD_FAILURE() << f;
    std::printf("dumped %zu HTML files\n", files.size());
}
