// zemta -source of http and https URLs, run as a user runs it, against
// servers of the test's own on 127.0.0.1.
#include "config/default.h"
#include "core/main.h"
#include "net/http.h"
#include "support/ftp_servers.h"
#include "support/net_harness.h"
#include "support/run_program.h"
#include "support/test_files.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// program_request() puts this straight before "Accept-Encoding", so the line has to bring its own
// line end. Taking it from the program's own function keeps the expected request in step with the
// charset list.
std::string
charsets()
{
    return as_chars(accept_charset_line());
}

// The request of a plain run: the default User-Agent names the system.
std::string
program_request(const std::string &method, const std::string &target,
                const std::string &host, const std::string &extra = "")
{
    // Called before system_name is read below, so that the expected User-Agent is built from the
    // name of this system.
    get_system_name();
    return method + " " + target + " HTTP/1.1\r\nHost: " + host +
           "\r\nUser-Agent: Zemta (" + ZEMTA_VERSION_TEXT + "; " + system_name +
           ")\r\nAccept: */*\r\n" + charsets() +
           "Accept-Encoding: gzip, deflate\r\nConnection: Keep-Alive\r\n" +
           extra + "\r\n";
}

class http_program_test : public leak_checked {
  protected:
    // http_release() comes first, so that what the HTTP code holds in this process, where
    // program_request() calls into it, is let go before the base class finishes the test.
    void TearDown() override
    {
        http_release();
        leak_checked::TearDown();
    }
};

} // namespace

TEST_F(http_program_test, source_is_written_as_it_arrives)
{
    // Three chunks of 6, 7 and hexadecimal a = 10 bytes: "first ", "part, a" and "nd the end". The
    // word "and" is split between two of them, so a decoder that adds or drops a byte at a chunk's
    // edge spoils the output.
    test_server server(
        {{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nfirst "
           "\r\n",
           "7\r\npart, a\r\n", "a\r\nnd the end\r\n0\r\n\r\n"}}});
    program_result r = run_zemta({"-source", server.base() + "/doc.txt"});
    EXPECT_EQ(r.out, "first part, and the end");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    auto got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    // The whole request is compared, so a header that is added, lost or moved fails here. Host has
    // to carry the port, as the test server does not listen on the default one.
    EXPECT_EQ(got[0].bytes,
              program_request("GET", "/doc.txt",
                              "127.0.0.1:" + std::to_string(server.port())));
}

TEST_F(http_program_test, ipv6_address_in_brackets)
{
    if (!ipv6_loopback_available())
        GTEST_SKIP() << "no ::1 on this machine";
    // One reply for each of the two runs below. The null argument stands where other tests pass
    // certificate files, so this server speaks plain HTTP.
    test_server server({{{"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n"
                          "<p>on v6</p>"}},
                        {{"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n"
                          "<p>on v6</p>"}}},
                       nullptr, true);
    // The brackets keep the colons of the address apart from the one before the port. The same
    // text serves in the URL and as the expected Host, so the brackets must reach the header too.
    std::string host = "[::1]:" + std::to_string(server.port());
    program_result r = run_zemta({"-source", "http://" + host + "/a.html"});
    EXPECT_EQ(r.out, "<p>on v6</p>");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    // Typed without a scheme, as a user would.
    r = run_zemta({"-dump", host + "/b.html"});
    // -dump writes the page as laid out, not its source: an empty line, then the paragraph behind
    // a margin of three spaces.
    EXPECT_EQ(r.out, "\n   on v6\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    auto got = server.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes, program_request("GET", "/a.html", host));
    EXPECT_EQ(got[1].bytes, program_request("GET", "/b.html", host));
}

// -source writes the document's bytes, decoded; what a corrupt body held
// before it broke off is written too, and the run fails.
TEST_F(http_program_test, source_of_a_coded_body_is_decoded)
{
    // The counter makes every line different, so a block that is lost, repeated or out of place
    // cannot go unnoticed in the comparisons.
    std::string text;
    for (int i = 0; text.size() < 300000; i++)
        text += std::to_string(i) + " and some words\n";
    std::string gz = zlib_coded(text, 31);
    std::string cut = gz.substr(0, gz.size() / 2);
    // Content-Length is taken from the body that is really sent. For the cut body the HTTP message
    // is therefore complete and just the gzip stream in it ends early, so the failure has to come
    // from the decoding and not from a short transfer.
    auto reply = [](const std::string &body) {
        return server_reply{{"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
                             "Content-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n",
                             body}};
    };
    test_server server({reply(gz), reply(cut)});
    program_result r = run_zemta({"-source", server.base() + "/t.txt"});
    // Compared inside EXPECT_TRUE so that a failure prints a byte count and not two texts of
    // 300000 bytes.
    EXPECT_TRUE(r.out == text) << r.out.size() << " bytes";
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    r = run_zemta({"-source", server.base() + "/t.txt"});
    // The amount decoded before the break is not fixed, so three checks bound it: something came
    // out, less than the whole, and what came out is an exact beginning of the text.
    EXPECT_GT(r.out.size(), 0u);
    EXPECT_LT(r.out.size(), text.size());
    EXPECT_EQ(text.compare(0, r.out.size(), r.out), 0);
    EXPECT_EQ(r.err, "Bad HTTP response\n");
    EXPECT_EQ(r.exit_code, EXIT_DUMP_FAILED);
}

// -http-proxy carries https too, in a tunnel, and the certificate is still
// checked against the server's name.
TEST_F(http_program_test, https_through_the_http_proxy)
{
    test_pki pki;
    ASSERT_TRUE(pki.ok);
    scoped_env env;
    // OpenSSL looks up its trusted certificates through these two variables. Setting both puts the
    // test's own authority in place of the system's, which knows nothing of these certificates.
    env.set("SSL_CERT_DIR", pki.dir);
    env.set("SSL_CERT_FILE", pki.ca);
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret";
    for (const tls_server_files *files : {&pki.good, &pki.wrong_host}) {
        bool good = files == &pki.good;
        SCOPED_TRACE(good ? "verified" : "another host's certificate");
        // Three equal replies, so that a connection made again after a refused certificate still
        // finds the server answering.
        test_server server(std::vector<server_reply>(3, {{reply}}), files);
        connect_proxy proxy;
        program_result p = run_zemta(
            {"-http-proxy", "127.0.0.1:" + std::to_string(proxy.port()),
             "-source",
             "https://localhost:" + std::to_string(server.port()) + "/"});
        EXPECT_EQ(p.out, good ? "secret" : "");
        EXPECT_EQ(p.err,
                  good ? "" : "SSL error: certificate is for another host\n");
        EXPECT_EQ(p.exit_code, good ? 0 : 1);
        // Without this check a program that ignored -http-proxy and went straight to localhost
        // would pass both rounds. The tunnel is opened even when the certificate is refused
        // afterwards, so the check holds for both.
        EXPECT_GE(proxy.requests().size(), 1u);
    }
}

// Larger than a quarter of the memory cache: the written data leaves the
// cache while the rest arrives.
TEST_F(http_program_test, large_source_comes_out_whole)
{
    // Numbered lines up to a little over 3 MiB, so that a piece dropped from the cache too early,
    // or written twice, changes the output.
    std::string body;
    for (int i = 0; body.size() < 3u * 1048576; i++)
        body += std::to_string(i) + "\n";
    test_server server({{{"HTTP/1.1 200 OK\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n",
                          body}}});
    program_result r = run_zemta({"-source", server.base() + "/big"});
    EXPECT_TRUE(r.out == body) << r.out.size() << " bytes";
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
}

TEST_F(http_program_test, redirects_are_followed_with_post_data_by_the_rules)
{
    struct row {
        const char *name;
        int code;
        std::vector<std::string> options;
        const char *second_method;
    };
    // Each row has a server of its own that first redirects to /next and then answers "done". The
    // first request is a POST in every row, and second_method is what must arrive at /next.
    const row rows[] = {
        {"301 keeps the POST", 301, {}, "POST"},
        {"302 keeps the POST", 302, {}, "POST"},
        {"303 asks with GET", 303, {}, "GET"},
        {"302 as GET when the server bug is set",
         302,
         {"-http-bugs.bug-302-redirect", "1"},
         "GET"},
        {"the redirecting page as referrer",
         302,
         {"-http-referer", "1"},
         "POST"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        test_server server(
            {{{"HTTP/1.1 " + std::to_string(r.code) +
               " Moved\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n"}},
             {{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone"}}});
        std::vector<std::string> args = r.options;
        args.push_back("-source");
        // The data to post follows the URL after the byte \001: the content type, a newline, then
        // the body in hexadecimal. 6869 is 0x68 0x69, the "hi" looked for below.
        args.push_back(server.base() + "/form\001text/plain\n6869");
        program_result p = run_zemta(args);
        EXPECT_EQ(p.out, "done");
        EXPECT_EQ(p.exit_code, 0) << p.err;
        auto got = server.requests();
        ASSERT_EQ(got.size(), 2u);
        // rfind() with position 0 can match at the start alone, so a result of 0 means "begins
        // with".
        EXPECT_EQ(got[0].bytes.rfind("POST /form HTTP/1.1\r\n", 0), 0u);
        EXPECT_EQ(got[1].bytes.rfind(
                      std::string(r.second_method) + " /next HTTP/1.1\r\n", 0),
                  0u)
            << got[1].bytes;
        bool has_body = got[1].bytes.find("\r\n\r\nhi") != std::string::npos;
        // The body has to go along with the method: a POST to /next without "hi" fails, and so
        // does a GET that still carries it.
        EXPECT_EQ(has_body, std::string(r.second_method) == "POST");
        // The referrer is the address of the redirecting page without its post data: the line ends
        // right after "/form". The other rows show that no Referer is sent to /next unless the
        // option asks for it.
        bool has_referer = got[1].bytes.find("\r\nReferer: " + server.base() +
                                             "/form\r\n") != std::string::npos;
        EXPECT_EQ(has_referer,
                  r.options.size() == 2 && r.options[0] == "-http-referer")
            << got[1].bytes;
    }
}

TEST_F(http_program_test, failures_print_the_state_and_exit_with_1)
{
    // Both servers accept connections and send nothing. This one leaves the connection open, so
    // the program has to run into its own timeout; the next one closes it, for as many as four
    // connections.
    test_server silent({server_reply{}});
    test_server closing({{{}, true}, {{}, true}, {{}, true}, {{}, true}});
    struct row {
        const char *name;
        std::vector<std::string> args;
        const char *err;
    };
    // The ports too large are chosen to look valid if a number is cut short: 4294967377 is 2^32 +
    // 81 and would become 81 in 32 bits, and 70000 would become 4464 in 16 bits. They have to be
    // refused as bad URLs and not be tried as another port.
    const row rows[] = {
        {"nothing listens",
         {"-source", "http://127.0.0.1:1/"},
         "Connection refused\n"},
        {"the server never answers",
         {"-receive-timeout", "1", "-retries", "1", "-source",
          silent.base() + "/"},
         "Receive timeout\n"},
        {"the server hangs up every time",
         {"-source", closing.base() + "/"},
         "Error reading from socket\n"},
        {"a port past 65535",
         {"-source", "http://127.0.0.1:65536/"},
         "Bad URL syntax\n"},
        {"an https port past 65535",
         {"-source", "https://127.0.0.1:99999/"},
         "Bad URL syntax\n"},
        {"an ftp port past 65535",
         {"-dump", "ftp://127.0.0.1:4294967377/"},
         "Bad URL syntax\n"},
        {"a finger port past 65535",
         {"-source", "finger://127.0.0.1:70000/"},
         "Bad URL syntax\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        program_result p = run_zemta(r.args);
        // A failed run leaves standard output empty, so a script reading it never takes an error
        // text for a document.
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(p.err, r.err);
        EXPECT_EQ(p.exit_code, 1);
    }
}

TEST_F(http_program_test, https_is_trusted_only_with_a_verified_certificate)
{
    test_pki pki;
    ASSERT_TRUE(pki.ok);
    scoped_env env;
    env.set("SSL_CERT_DIR", pki.dir);
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret";
    // files and ca point into pki, which therefore has to outlive the rows.
    struct row {
        const char *name;
        const tls_server_files *files;
        const std::string *ca;
        const char *out;
        const char *err;
        int code;
    };
    // Each refused row differs from the first in one thing. "untrusted" keeps the good server
    // certificate and changes the authority the program trusts; the last two keep the authority
    // and change the server's certificate.
    const row rows[] = {
        {"trusted", &pki.good, &pki.ca, "secret", "", 0},
        {"untrusted", &pki.good, &pki.other_ca, "",
         "SSL error: certificate of an unknown issuer\n", 1},
        {"another host's certificate", &pki.wrong_host, &pki.ca, "",
         "SSL error: certificate is for another host\n", 1},
        {"expired", &pki.expired, &pki.ca, "",
         "SSL error: certificate has expired\n", 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Set anew in each round before the program starts, as the trusted authority is part of
        // the row.
        env.set("SSL_CERT_FILE", *r.ca);
        test_server server(std::vector<server_reply>(3, {{reply}}), r.files);
        program_result p = run_zemta({"-source", server.base() + "/"});
        // For a refused certificate this is empty: the server has "secret" ready, and none of it
        // may be written.
        EXPECT_EQ(p.out, r.out);
        EXPECT_EQ(p.err, r.err);
        EXPECT_EQ(p.exit_code, r.code);
    }
}

TEST_F(http_program_test, cookies_are_kept_across_runs)
{
    // The first run is given two cookies; only the one with an expiry date
    // is in the file afterwards, and the second run sends it back.
    test_server server({
        {{"HTTP/1.1 200 OK\r\nSet-Cookie: id=42; expires=Fri, 01 Jan 2100 "
          "00:00:00 GMT\r\nSet-Cookie: run=1\r\nContent-Length: 2\r\n\r\nok"},
         true},
        {{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nyes"}, true},
    });
    temp_dir made("cookie-run");
    ASSERT_NE(made.path, "");
    // Both runs are given this directory as their home; the cookie file in it is all that links
    // them.
    std::string home = made.path;

    program_result r =
        run_zemta({"-source", server.base() + "/a"}, 30, "", home);
    EXPECT_EQ(r.out, "ok");
    EXPECT_EQ(r.exit_code, 0);
    std::ifstream f(home + "/.zemta/cookies");
    std::string line;
    std::getline(f, line);
    // Name, value, host and path, then two spaces and the expiry in seconds since 1970: 4102444800
    // is 1 January 2100, 00:00:00 GMT.
    EXPECT_EQ(line, "id 42 127.0.0.1 /  4102444800 0");
    // No second line may follow: run=1 came without an expiry date and ends with the run.
    EXPECT_FALSE(std::getline(f, line));

    r = run_zemta({"-source", server.base() + "/b"}, 30, "", home);
    EXPECT_EQ(r.out, "yes");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].bytes.find("Cookie:"), std::string::npos);
    // The line end right after "id=42" is part of the text looked for, so a run=1 sent along with
    // it would fail the test.
    EXPECT_NE(requests[1].bytes.find("\r\nCookie: id=42\r\n"),
              std::string::npos)
        << requests[1].bytes;
}

// A zemta.cfg planted in a configuration directory that someone else could
// write into sets a proxy that would see every request, and the cookies
// would be saved where that someone reads them: such a directory is not
// used at all. Root, as the tests run here, gives the directory to another
// uid; any user can make it group-writable.
TEST_F(http_program_test, a_planted_configuration_is_not_used)
{
    // Stands outside the loop, so its list of requests covers all rows. It has a reply of its own,
    // "proxied", so that a program that does use the planted setting shows it in its output too.
    test_server proxy(
        {{{"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied"}}});
    const std::string reply = "HTTP/1.1 200 OK\r\nSet-Cookie: id=1; "
                              "expires=Fri, 01 Jan 2100 00:00:00 GMT\r\n"
                              "Content-Length: 6\r\n\r\ndirect";
    struct row {
        const char *name;
        bool needs_root;
        // Makes the directory unacceptable in one way and returns 0 on success, as chown() and
        // chmod() do.
        std::function<int(const std::string &)> spoil;
        const char *reason;
    };
    const row rows[] = {
        {"owned by another user", true,
         [](const std::string &dir) {
             // Adding to the effective uid gives one that differs from it whoever runs the test;
             // the group value -1 leaves the group as it is.
             return chown(dir.c_str(), geteuid() + 4242,
                          static_cast<gid_t>(-1));
         },
         "it belongs to another user"},
        {"writable by the group", false,
         [](const std::string &dir) { return chmod(dir.c_str(), 0770); },
         "it is writable by group or others"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Giving a directory away needs root. For other users this row is passed over and the next
        // one still runs, which GTEST_SKIP would prevent.
        if (r.needs_root && geteuid() != 0)
            continue;
        test_server server({{{reply}}});
        temp_dir made("planted");
        ASSERT_NE(made.path, "");
        const std::string dir = made.path + "/.zemta";
        // Starts out private to the user, so that the change made by spoil() is the one reason to
        // turn the directory down.
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        // The stream is a temporary and is closed at the end of this statement, so the file is
        // complete before the program starts.
        std::ofstream(dir + "/zemta.cfg")
            << "http_proxy 127.0.0.1:" << proxy.port() << "\n";
        ASSERT_EQ(r.spoil(dir), 0);

        program_result p =
            run_zemta({"-source", server.base() + "/"}, 30, "", made.path);
        EXPECT_EQ(p.out, "direct");
        EXPECT_EQ(p.exit_code, 0);
        // The user has to be told why the settings are missing, though the run itself succeeds
        // with exit code 0.
        EXPECT_EQ(p.err, "Configuration directory " + dir +
                             " not used: " + r.reason +
                             ". Zemta runs with its built-in settings and "
                             "saves nothing.\n");
        EXPECT_EQ(server.requests().size(), 1u);
        // The reply sets a cookie with an expiry date in 2100, which would be saved in a directory
        // that is in use; here no cookie file may appear.
        EXPECT_EQ(access((dir + "/cookies").c_str(), F_OK), -1);
    }
    EXPECT_TRUE(proxy.requests().empty());
}

// How sites log in and out: a cookie with Max-Age alone outlives the run,
// and one sent again already expired, by Max-Age=0 or by a past date with
// an empty value, is gone at once, before the redirect that follows it.
TEST_F(http_program_test, cookies_by_max_age_and_their_deletion)
{
    // Ends the header line as well, so that the Set-Cookie lines can be strung together. The
    // cookie v has an empty value but a lifetime, and must be kept as a cookie like the others.
    const std::string hour = "; Max-Age=3600\r\n";
    test_server server({
        {{"HTTP/1.1 200 OK\r\nSet-Cookie: m=1" + hour + "Set-Cookie: d=1" +
          hour + "Set-Cookie: e=1" + hour + "Set-Cookie: v=" + hour +
          "Content-Length: 2\r\n\r\nin"},
         true},
        {{"HTTP/1.1 302 Found\r\nLocation: /c\r\nSet-Cookie: d=; "
          "Max-Age=0\r\nSet-Cookie: e=; expires=Thu, 01 Jan 1970 00:00:00 "
          "GMT\r\nContent-Length: 0\r\n\r\n"},
         true},
        {{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nout"}, true},
    });
    temp_dir made("cookie-max-age");
    ASSERT_NE(made.path, "");
    const std::string home = made.path;
    // Reads the file anew on each call, so it shows the state after the latest run.
    auto file_lines = [&] {
        std::ifstream f(home + "/.zemta/cookies");
        std::vector<std::string> lines;
        for (std::string line; std::getline(f, line);)
            lines.push_back(line);
        return lines;
    };

    // The program adds 3600 to its own clock at some moment between before and after. If these are
    // 1000 and 1002, an expiry from 4600 to 4602 is right.
    long long before = std::time(nullptr);
    program_result r =
        run_zemta({"-source", server.base() + "/a"}, 30, "", home);
    long long after = std::time(nullptr);
    EXPECT_EQ(r.out, "in");
    EXPECT_EQ(r.exit_code, 0);
    std::vector<std::string> lines = file_lines();
    // The cookie set last comes first. For v the value is empty, so "v " and the space of start
    // make the two spaces found in the file.
    const char *const names[] = {"v ", "e 1", "d 1", "m 1"};
    ASSERT_EQ(lines.size(), 4u);
    for (std::size_t i = 0; i < lines.size(); i++) {
        SCOPED_TRACE(lines[i]);
        const std::string start = std::string(names[i]) + " 127.0.0.1 /  ";
        ASSERT_EQ(lines[i].rfind(start, 0), 0u);
        // start ends just before the expiry, and stoll() stops at the space after the number, so
        // the final " 0" does not disturb it.
        long long expires = std::stoll(lines[i].substr(start.size()));
        EXPECT_GE(expires, before + 3600);
        EXPECT_LE(expires, after + 3600);
        EXPECT_EQ(lines[i].substr(lines[i].size() - 2), " 0");
    }

    r = run_zemta({"-source", server.base() + "/b"}, 30, "", home);
    EXPECT_EQ(r.out, "out");
    EXPECT_EQ(r.exit_code, 0);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].bytes.find("Cookie:"), std::string::npos);
    // The order is that of the file, and the empty cookie is sent as "v=", with its equals sign.
    EXPECT_NE(requests[1].bytes.find("\r\nCookie: v=; e=1; d=1; m=1\r\n"),
              std::string::npos)
        << requests[1].bytes;
    // This request comes from the same run that received the deletions, so d and e must have left
    // the cookies in memory and not just the file.
    EXPECT_NE(requests[2].bytes.find("\r\nCookie: v=; m=1\r\n"),
              std::string::npos)
        << requests[2].bytes;
    lines = file_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("v  127.0.0.1 /  ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("m 1 127.0.0.1 /  ", 0), 0u) << lines[1];
}

// 10.0.0.1 and 127.0.0.1 end alike, but a cookie that the first sets for
// "0.0.1" must not reach the second. The server is the proxy for both, so
// that the one run can ask both addresses.
TEST_F(http_program_test, a_cookie_of_an_address_stays_with_it)
{
    test_server proxy({
        {{"HTTP/1.1 302 Found\r\nSet-Cookie: wide=1; domain=0.0.1\r\n"
          "Set-Cookie: own=1; domain=10.0.0.1\r\nLocation: "
          "http://127.0.0.1:81/next\r\nContent-Length: 0\r\n\r\n"}},
        {{"HTTP/1.1 302 Found\r\nLocation: http://10.0.0.1/last\r\n"
          "Content-Length: 0\r\n\r\n"}},
        {{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone"}},
    });
    program_result r =
        run_zemta({"-http-proxy", "127.0.0.1:" + std::to_string(proxy.port()),
                   "-source", "http://10.0.0.1/first"});
    EXPECT_EQ(r.out, "done");
    EXPECT_EQ(r.exit_code, 0);
    auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 3u);
    // A proxy is sent the whole URL in the request line, which proves that this request was meant
    // for the other address.
    EXPECT_EQ(requests[1].bytes.rfind("GET http://127.0.0.1:81/next ", 0), 0u)
        << requests[1].bytes;
    EXPECT_EQ(requests[1].bytes.find("Cookie:"), std::string::npos)
        << requests[1].bytes;
    // own=1 comes back and so was stored. It stands alone in the line, so wide=1 was refused even
    // for the address that set it.
    EXPECT_NE(requests[2].bytes.find("\r\nCookie: own=1\r\n"),
              std::string::npos)
        << requests[2].bytes;
}

#if defined(__SANITIZE_ADDRESS__)
#define TEST_BUILD_HAS_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang tells of the sanitizer through __has_feature. The question stands in an #if of its own,
// because a preprocessor that does not know __has_feature could not parse it in the same line as
// defined().
#define TEST_BUILD_HAS_ADDRESS_SANITIZER 1
#endif
#endif

// A page whose source cannot be joined into one block for want of memory:
// the dump writes what is held in one block, says that the rest is
// missing, and fails. The program's blocks past 2 MiB are refused as a
// system short of memory would refuse them, which the address sanitizer's
// allocator can be told to do.
TEST_F(http_program_test, a_page_that_cannot_be_joined_is_cut_and_says_so)
{
#ifndef TEST_BUILD_HAS_ADDRESS_SANITIZER
    // GTEST_SKIP returns from the test here, so nothing below runs in a build without the
    // sanitizer.
    GTEST_SKIP() << "refusing large blocks needs the address sanitizer";
#endif
    // The 8 MiB of filler stand in an HTML comment, so they make the source larger than any block
    // allowed below without showing in the dump. BEGIN lies before the filler and END after it,
    // which tells a cut page from a whole one.
    const std::string body =
        "<p>BEGIN</p><!--" + std::string(8 << 20, 'x') + "--><p>END</p>";
    test_server server({{{"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                          "Content-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n",
                          body}}});
    scoped_env env;
    const char *given = std::getenv("ASAN_OPTIONS");
    // Added behind the options already given, so that these are kept. With
    // allocator_may_return_null the refused allocation returns null to the program, where the
    // sanitizer would otherwise end it.
    env.set("ASAN_OPTIONS", std::string(given ? given : "") +
                                ":allocator_may_return_null=1"
                                ":max_allocation_size_mb=2");
    program_result r = run_zemta({"-dump", server.base() + "/big.html"}, 60);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("BEGIN"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("END"), std::string::npos) << r.out;
    // Searched for and not compared as a whole, since the sanitizer writes warnings of its own
    // about refused blocks to standard error. The newline in front makes sure that the message
    // starts a line.
    EXPECT_NE(r.err.find("\nOut of memory: only the beginning of the document "
                         "is shown\n"),
              std::string::npos)
        << r.err;
}
