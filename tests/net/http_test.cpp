// The HTTP client against scripted servers on 127.0.0.1: the requests it
// sends, byte for byte, and what it stores from the answers.
#include "net/http.h"

#include "config/default.h"
#include "core/select.h"
#include "net/cache.h"
#include "net/cookies.h"
#include "net/dns.h"
#include "net/sched.h"
#include "net/url.h"
#include "support/net_harness.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

// The stated length lets the client finish without waiting for a close, so the connection can stay
// open after this answer.
const std::string ok_reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

std::string
charsets()
{
    return as_chars(accept_charset_line());
}

// The Accept lines after Accept itself: the code pages and the codings.
std::string
accepts()
{
    // The requests are compared as whole strings, so the order of these two lines matters as much
    // as their text.
    return charsets() + "Accept-Encoding: gzip, deflate\r\n";
}

// The request the client sends for a plain GET with the test fixture's
// options; `extra` lines come after the Connection line. A resume (`coded`
// false) asks for no coding.
std::string
get_request(const std::string &target, const std::string &host,
            const std::string &extra = "", bool coded = true)
{
    // A resume leaves Accept-Encoding out but keeps the charset line. The last "\r\n" is the empty
    // line that ends the header, so each line in `extra` must bring its own line end.
    return "GET " + target + " HTTP/1.1\r\nHost: " + host +
           "\r\nUser-Agent: test-agent\r\nAccept: */*\r\n" +
           (coded ? accepts() : charsets()) + "Connection: Keep-Alive\r\n" +
           extra + "\r\n";
}

// Each test server has its own port, so the expected Host line can be built only once the server
// exists.
std::string
host_of(const test_server &s)
{
    return "127.0.0.1:" + std::to_string(s.port());
}

cache_entry_rec *
entry_for(const std::string &url)
{
    cache_entry_rec *e = nullptr;
    // A nonzero result means the URL is not in the cache. The null returned then lets a test stop
    // at an ASSERT before it reads the entry.
    if (cache_lookup(as_bytes(url.c_str()), &e))
        return nullptr;
    return e;
}

// Looks through all the states the probe recorded, because stat.state holds just the last one and
// a passing state such as ST_LOOKUP would be missed there.
bool
saw(const fetch_probe &p, int state)
{
    for (int s : p.states)
        if (s == state)
            return true;
    return false;
}

} // namespace

using http_test = net_test;

TEST_F(http_test, accept_charset_names_every_code_page_once)
{
    std::string line = charsets();
    // rfind with position 0 can match only at the start, so it works as a "starts with" test and
    // gives 0 on success.
    EXPECT_EQ(line.rfind("Accept-Charset: ", 0), 0u);
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    EXPECT_NE(line.find("ISO-8859-1, "), std::string::npos);
    EXPECT_NE(line.find("utf-8"), std::string::npos) << line;
    // The first line end is also the last one, so the names form a single header line that can be
    // put into a request as it is.
    EXPECT_EQ(line.find("\r\n"), line.size() - 2);
    // Built once, then kept.
    EXPECT_EQ(accept_charset_line(), accept_charset_line());
}

// Adding a flag keeps those already set for the host, and deleting one leaves the others. An
// unknown host has no flags, the same answer as for a host whose last flag was deleted.
TEST_F(http_test, blacklist_keeps_flags_per_host_ignoring_case)
{
    blacklist_add(as_bytes("Example.ORG"), BLACK_HTTP10);
    blacklist_add(as_bytes("example.org"), BLACK_NO_CHARSET);
    EXPECT_EQ(blacklist_flags(as_bytes("EXAMPLE.org")),
              BLACK_HTTP10 | BLACK_NO_CHARSET);
    EXPECT_EQ(blacklist_flags(as_bytes("other.org")), 0);
    blacklist_del(as_bytes("example.org"), BLACK_HTTP10);
    EXPECT_EQ(blacklist_flags(as_bytes("example.org")), BLACK_NO_CHARSET);
    blacklist_del(as_bytes("example.org"), BLACK_NO_CHARSET);
    EXPECT_EQ(blacklist_flags(as_bytes("example.org")), 0);
}

// Each row changes the options or the URL and names the request that must
// come out; the answer is always the same small document.
TEST_F(http_test, requests_are_sent_byte_for_byte)
{
    // The options are functions so that they run just before their own row's fetch, and the
    // expected request is one because the Host line needs the port of a server that does not exist
    // yet.
    struct row {
        const char *name;
        std::function<void()> options;
        std::string path; // After the server's base URL.
        const unsigned char *referrer;
        std::function<std::string(const std::string &host)> expected;
        std::string userinfo = ""; // Put before the host.
    };
    // In a URL the byte \001 starts the POST data. A content type may follow up to a line feed,
    // then the body as pairs of hex digits: 61 3d 31 26 gives "a=1&". A character that is no hex
    // digit counts as 0, so "6Z" becomes 0x60 and "zz" a single zero byte, and Content-Length
    // counts the decoded bytes, 5 and 1.
    const std::vector<row> rows = {
        {"plain GET with the port in the Host line", [] {}, "/a/b?c=d", nullptr,
         [](const std::string &h) { return get_request("/a/b?c=d", h); }},
        {"HTTP/1.0 has no Connection line", [] { http_bugs.http10 = 1; }, "/x",
         nullptr,
         [](const std::string &h) {
             return "GET /x HTTP/1.0\r\nHost: " + h +
                    "\r\nUser-Agent: test-agent\r\nAccept: */*\r\n" +
                    accepts() + "\r\n";
         }},
        {"the fragment stays home; unsafe bytes are escaped", [] {},
         "/sp ace\x7f\xe9#frag", nullptr,
         [](const std::string &h) {
             return get_request("/sp%20ace%7F%E9", h);
         }},
        {"default User-Agent names the program and the system",
         [] { user_agent[0] = 0; }, "/", nullptr,
         [](const std::string &h) {
             return "GET / HTTP/1.1\r\nHost: " + h + "\r\nUser-Agent: Zemta (" +
                    ZEMTA_VERSION_TEXT + "; " + system_name +
                    ")\r\nAccept: */*\r\n" + accepts() +
                    "Connection: Keep-Alive\r\n\r\n";
         }},
        // The Referer line for each value of the option, as the usage text
        // names them.
        {"0: no Referer, though there is a referring page",
         [] { http_referer = 0; }, "/", as_bytes("http://from/page"),
         [](const std::string &h) { return get_request("/", h); }},
        {"1: the previous URL without its fragment and POST data",
         [] { http_referer = 1; }, "/", as_bytes("http://from/page#x\001a=b"),
         [](const std::string &h) {
             return "GET / HTTP/1.1\r\nHost: " + h +
                    "\r\nUser-Agent: test-agent\r\nReferer: "
                    "http://from/page\r\nAccept: */*\r\n" +
                    accepts() + "Connection: Keep-Alive\r\n\r\n";
         }},
        {"2: the requested URL", [] { http_referer = 2; }, "/r?q",
         as_bytes("http://from/page"),
         [](const std::string &h) {
             return "GET /r?q HTTP/1.1\r\nHost: " + h +
                    "\r\nUser-Agent: test-agent\r\nReferer: http://" + h +
                    "/r?q\r\nAccept: */*\r\n" + accepts() +
                    "Connection: Keep-Alive\r\n\r\n";
         }},
        {"2: the requested URL keeps its user and password to itself",
         [] { http_referer = 2; }, "/r", nullptr,
         [](const std::string &h) {
             // They go to the server only, as its Authorization.
             return "GET /r HTTP/1.1\r\nHost: " + h +
                    "\r\nUser-Agent: test-agent\r\nReferer: http://" + h +
                    "/r\r\nAccept: */*\r\n" + accepts() +
                    "Connection: Keep-Alive\r\nAuthorization: Basic "
                    "dXNlcjpzZWNyZXQ=\r\n\r\n";
         },
         "user:secret@"},
        {"3: the fixed fake referer, with its control bytes left out",
         [] {
             http_referer = 3;
             std::strcpy(fake_referer, "http://fake/\r\nX: y");
         },
         "/", as_bytes("http://from/page"),
         [](const std::string &h) {
             return "GET / HTTP/1.1\r\nHost: " + h +
                    "\r\nUser-Agent: test-agent\r\nReferer: http://fake/X: "
                    "y\r\nAccept: */*\r\n" +
                    accepts() + "Connection: Keep-Alive\r\n\r\n";
         }},
        {"POST with a content type and hex-encoded body", [] {},
         "/form\001application/x-www-form-urlencoded\n613d31266Z", nullptr,
         [](const std::string &h) {
             return "POST /form HTTP/1.1\r\nHost: " + h +
                    "\r\nUser-Agent: test-agent\r\nAccept: */*\r\n" +
                    accepts() +
                    "Connection: Keep-Alive\r\nContent-Type: "
                    "application/x-www-form-urlencoded\r\nContent-Length: "
                    "5\r\n\r\na=1&" +
                    std::string(1, '\x60');
         }},
        {"POST that asks to close", [] { http_bugs.bug_post_no_keepalive = 1; },
         "/p\001zz", nullptr,
         [](const std::string &h) {
             return "POST /p HTTP/1.1\r\nHost: " + h +
                    "\r\nUser-Agent: test-agent\r\nAccept: */*\r\n" +
                    accepts() +
                    "Connection: close\r\nContent-Length: 1\r\n\r\n" +
                    std::string(1, '\0');
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        test_server server({{{ok_reply}}});
        // The options must be in place before the fetch starts, since the request is built from
        // the global settings.
        r.options();
        fetch_probe *p = nullptr;
        std::string url = "http://" + r.userinfo + host_of(server) + r.path;
        // p is set inside the start function, so it may be read only after run has returned.
        run([&] { p = &fetch(url, 0, r.referrer); });
        EXPECT_EQ(p->stat.state, ST_OK);
        auto got = server.requests();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].bytes, r.expected(host_of(server)));
        conn_abort_all();
        // The settings are global, so each row puts back what a row may have changed. The text in
        // fake_referer can stay, because with http_referer at 0 no Referer line is sent.
        http_bugs = {.allow_blacklist = 1,
                     .bug_302_redirect = 0,
                     .bug_post_no_keepalive = 0,
                     .http10 = 0};
        http_referer = 0;
        std::strcpy(user_agent, "test-agent");
    }
}

// Through a proxy the request line carries the full URL, the Host line still names the target and
// not the proxy, and Proxy-Connection takes the place of Connection.
TEST_F(http_test, proxy_requests_name_the_whole_target)
{
    test_server proxy({{{ok_reply}}});
    // The setting has to precede the fetch. The client then connects to the scripted server, and
    // example.test does not have to exist.
    std::snprintf(http_proxy, sizeof http_proxy, "127.0.0.1:%d", proxy.port());
    fetch_probe *p = nullptr;
    run([&] { p = &fetch("http://example.test:8080/doc?q"); });
    EXPECT_EQ(p->stat.state, ST_OK);
    auto got = proxy.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes,
              "GET http://example.test:8080/doc?q HTTP/1.1\r\nHost: "
              "example.test:8080\r\nUser-Agent: test-agent\r\nAccept: */*\r\n" +
                  accepts() + "Proxy-Connection: Keep-Alive\r\n\r\n");
    // The document is cached under its own URL.
    EXPECT_EQ(cached_text("http://example.test:8080/doc?q"), "ok");
}

TEST_F(http_test, idle_socket_is_reused_then_discarded_once_closed)
{
    // Two answers on the first connection; after the second one the server
    // closes it, so the third request needs a new connection.
    server_reply keep{{ok_reply}};
    // The second member makes the server close the connection once the reply is sent. Without it
    // the third request could go out on the first connection as well.
    server_reply last{{ok_reply}, true};
    test_server server({keep, last, keep});
    std::string base = server.base();
    int step = 0;
    // The first function starts the work; the second is asked again and again and ends the loop by
    // returning true. It starts the next fetch itself, so the requests follow one another inside
    // one running loop.
    run_loop_until([&] { fetch(base + "/1"); },
                   [&] {
                       // Each fetch adds a probe at the end, so back() is the newest one, and step
                       // moves on only when that one has finished.
                       if (!probes.back().done())
                           return false;
                       if (step == 0) {
                           step++;
                           fetch(base + "/2");
                           return false;
                       }
                       if (step == 1) {
                           // The server's close must have reached us.
                           if (server.closed() < 1)
                               return false;
                           step++;
                           fetch(base + "/3");
                           return false;
                       }
                       return true;
                   });
    ASSERT_EQ(probes.size(), 3u);
    for (const fetch_probe &p : probes)
        EXPECT_EQ(p.stat.state, ST_OK);
    auto got = server.requests();
    ASSERT_EQ(got.size(), 3u);
    // Replies are used up in order over all connections, and each request records the number of
    // the connection it came in on: the first two share one, the third had to open another.
    EXPECT_EQ(got[0].connection, 1);
    EXPECT_EQ(got[1].connection, 1);
    EXPECT_EQ(got[2].connection, 2);
    EXPECT_EQ(got[1].bytes, get_request("/2", host_of(server)));
    EXPECT_EQ(server.accepted(), 2);
    // The last socket waits for the next request.
    EXPECT_EQ(scheduler_info(INFO_IDLE_SOCKETS), 1);
}

TEST_F(http_test, bodies_by_length_chunks_closing_and_after_continue)
{
    // A reply is a list of pieces sent one by one, so a body can be cut in the middle of a chunk
    // or between the CR and LF of a line end.
    struct row {
        const char *name;
        server_reply reply;
        std::string body;
        int idle; // Whether the socket stays for reuse.
    };
    // A socket stays idle only when the client can tell where the body ends without a close: by
    // length, by chunks, or because a 204 has no body. The two rows in which the server closes
    // expect 0.
    const std::vector<row> rows = {
        {"Content-Length in pieces",
         {{"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhel", "lo wo", "rld"}},
         "hello world",
         1},
        {"chunks of 5 and 3 with a trailer",
         {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
           "lo\r\n3;ext=1\r\nabc\r", "\n0\r\nX-Trailer: 1\r\n\r\n"}},
         "helloabc",
         1},
        {"chunks with bare line feeds",
         {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n"
           "5\nhello\n3\nabc\n0\n\n"}},
         "helloabc",
         1},
        {"HTTP/1.0 without a length ends when the server closes",
         {{"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil",
           " close"},
          true},
         "until close",
         0},
        {"Connection: close with a length",
         {{"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 4\r\n\r\n"
           "abcd"},
          true},
         "abcd",
         0},
        {"100 Continue before the answer",
         {{"HTTP/1.1 100 Continue\r\n\r\n",
           "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nyes"}},
         "yes",
         1},
        {"LF-only header",
         {{"HTTP/1.1 200 OK\nContent-Length: 1\n\nz"}},
         "z",
         1},
        {"204 No Content has none",
         {{"HTTP/1.1 204 No Content\r\n\r\n"}},
         "",
         1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        test_server server({r.reply});
        std::string url = server.base() + "/doc";
        fetch_probe *p = nullptr;
        run([&] { p = &fetch(url); });
        EXPECT_EQ(p->stat.state, ST_OK);
        EXPECT_EQ(cached_text(url), r.body);
        // A body read to its end must leave an entry that is not marked incomplete and whose
        // length matches. Otherwise a later fetch could take it for a cut transfer and ask for the
        // rest.
        cache_entry_rec *e = entry_for(url);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->incomplete, 0);
        EXPECT_EQ(e->length, static_cast<int>(r.body.size()));
        EXPECT_EQ(p->stat.cache_entry, e);
        EXPECT_EQ(scheduler_info(INFO_IDLE_SOCKETS), r.idle);
        EXPECT_EQ(server.requests().size(), 1u);
        // The clean-up comes last, because the checks above need the idle socket and the cache
        // entry still in place.
        conn_abort_all();
        cache_shrink(true);
    }
}

namespace {

// Chunked framing of `body` in chunks of `size` bytes.
std::string
chunked(const std::string &body, std::size_t size)
{
    std::string out;
    char line[32];
    // size must not be zero, or the loop would never advance. An empty body skips the loop and
    // yields just the closing zero chunk.
    for (std::size_t at = 0; at < body.size(); at += size) {
        // The last chunk takes what is left. 2500 bytes in chunks of 1000 give the hexadecimal
        // sizes 3e8, 3e8 and 1f4.
        std::size_t n = std::min(size, body.size() - at);
        std::snprintf(line, sizeof line, "%zx\r\n", n);
        out += line + body.substr(at, n) + "\r\n";
    }
    return out + "0\r\n\r\n";
}

} // namespace

// Coded bodies are stored decoded as they come, however they are framed;
// one that does not decode, or stops before its coded data ends, is a bad
// response that keeps what it held.
TEST_F(http_test, coded_bodies_are_stored_decoded)
{
    std::string text;
    for (int i = 0; text.size() < 50000; i++)
        text += "<p>paragraph " + std::to_string(i) + "</p>\n";
    // The second argument follows zlib's window bits: 31 asks for a gzip wrapper, 15 for a zlib
    // one and -15 for raw deflate data with neither. Servers send both of the last two as
    // "deflate", so both must decode.
    std::string gz = zlib_coded(text, 31);
    std::string broken = gz;
    // An exclusive or with a nonzero value changes the byte whatever it was, so the stream is sure
    // to differ from the good one.
    broken[broken.size() / 2] ^= 0x55;
    std::string cut = gz.substr(0, gz.size() / 2);
    // The length is that of the coded body as given. For the cut stream the HTTP framing is
    // therefore complete, and only the decoder can notice that data is missing.
    auto by_length = [](const char *coding, const std::string &body) {
        return "HTTP/1.1 200 OK\r\nContent-Encoding: " + std::string(coding) +
               "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    // The entry holds the whole text, a beginning of it, or (after a
    // changed byte, which shows only when the check at the end fails)
    // whatever the bytes decoded to.
    enum holding { WHOLE, BEGINNING, ANY };
    // In the chunked row the framed text is split at half the coded size, without regard to chunk
    // borders, so the framing and the decoder both have to carry on across reads.
    struct {
        const char *name;
        std::vector<std::string> parts;
        int state;
        holding holds;
    } const cases[] = {
        {"gzip by length", {by_length("gzip", gz)}, ST_OK, WHOLE},
        {"gzip chunked, in parts",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
          "Content-Encoding: gzip\r\n\r\n",
          chunked(gz, 1000).substr(0, gz.size() / 2),
          chunked(gz, 1000).substr(gz.size() / 2)},
         ST_OK,
         WHOLE},
        {"deflate", {by_length("Deflate", zlib_coded(text, 15))}, ST_OK, WHOLE},
        {"bare deflate",
         {by_length("deflate", zlib_coded(text, -15))},
         ST_OK,
         WHOLE},
        {"gzip up to the close",
         {"HTTP/1.0 200 OK\r\nContent-Encoding: x-gzip\r\n\r\n" + gz},
         ST_OK,
         WHOLE},
        {"a changed byte",
         {by_length("gzip", broken)},
         ST_HTTP_BAD_RESPONSE,
         ANY},
        {"cut off gzip by length",
         {by_length("gzip", cut)},
         ST_HTTP_BAD_RESPONSE,
         BEGINNING},
        {"cut off gzip up to the close",
         {"HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + cut},
         ST_HTTP_BAD_RESPONSE,
         BEGINNING},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        // The server closes in each case. The rows without a length need this, as the close is
        // what ends their body.
        test_server server({{tc.parts, true}});
        std::string url = server.base() + "/page";
        fetch_probe *p = nullptr;
        run([&] { p = &fetch(url); });
        EXPECT_EQ(p->stat.state, tc.state);
        std::string got = cached_text(url);
        if (tc.holds == WHOLE) {
            // EXPECT_TRUE with the size keeps a failure from printing two texts of about 50000
            // bytes.
            EXPECT_TRUE(got == text) << got.size() << " bytes";
        } else if (tc.holds == BEGINNING) {
            // What was decoded before the data ran out must be stored: more than nothing, less
            // than the whole, and equal to the start of the text.
            EXPECT_GT(got.size(), 0u);
            EXPECT_LT(got.size(), text.size());
            EXPECT_EQ(text.compare(0, got.size(), got), 0);
        }
        // A bad response is not asked again.
        EXPECT_EQ(server.requests().size(), 1u);
        conn_abort_all();
        cache_shrink(true);
    }
}

TEST_F(http_test, malformed_answers_are_bad_responses_without_retry)
{
    // The 206 row is bad because the fetch asked for the document from its start, while the range
    // begins at byte 5. The row with a zero byte gives its length, since the string would
    // otherwise end at that byte.
    const std::string answers[] = {
        "hello world\r\n\r\n",
        "HTTP/1.1 101 Switching\r\n\r\n",
        "HTTP/1.1 199 Odd\r\n\r\n",
        "HTTP/1.1 099 Low\r\n\r\n",
        "HTTP/1.1 200 OK\r\nX: a\rb\r\n\r\n",
        std::string("HTTP/1.1 200 OK\r\nX: \0\r\n\r\n", 25),
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n",
        "HTTP/1.1 206 Partial\r\nContent-Range: bytes 5-9/10\r\n\r\nabcde",
        "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
    };
    for (const std::string &answer : answers) {
        SCOPED_TRACE(answer);
        test_server server({{{answer}, true}});
        fetch_probe *p = nullptr;
        run([&] { p = &fetch(server.base() + "/"); });
        EXPECT_EQ(p->stat.state, ST_HTTP_BAD_RESPONSE);
        // One request proves that the error was final at once, although the server would have
        // accepted another connection.
        EXPECT_EQ(server.requests().size(), 1u);
        cache_shrink(true);
    }
}

TEST_F(http_test, not_modified_keeps_the_entry)
{
    const std::string lm = "Sun, 06 Nov 1994 08:49:37 GMT";
    // The 304 has neither a length nor a body, and the client must not wait for one. The text
    // checked below can come only from the first answer.
    test_server server({{{"HTTP/1.1 200 OK\r\nLast-Modified: " + lm +
                          "\r\nContent-Length: 5\r\n\r\nfirst"}},
                        {{"HTTP/1.1 304 Not Modified\r\n\r\n"}}});
    std::string url = server.base() + "/page";
    fetch_probe *second = nullptr;
    run_loop_until([&] { fetch(url); },
                   [&] {
                       if (!probes.back().done())
                           return false;
                       if (!second) {
                           // The second argument makes the client ask the server again, although
                           // the entry from the first fetch is complete.
                           second = &fetch(url, 2);
                           return false;
                       }
                       return true;
                   });
    ASSERT_NE(second, nullptr);
    // The caller sees an ordinary success and the stored entry, not the 304 itself.
    EXPECT_EQ(second->stat.state, ST_OK);
    cache_entry_rec *e = entry_for(url);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(second->stat.cache_entry, e);
    EXPECT_EQ(cached_text(url), "first");
    EXPECT_EQ(e->incomplete, 0);
    auto got = server.requests();
    ASSERT_EQ(got.size(), 2u);
    // The date goes back exactly as the server wrote it, so the client must keep the Last-Modified
    // text with the entry.
    EXPECT_EQ(got[1].bytes, get_request("/page", host_of(server),
                                        "If-Modified-Since: " + lm + "\r\n"));
}

TEST_F(http_test, redirects_are_recorded_in_the_entry)
{
    // Of these codes only 303 tells the client to fetch the new place with GET whatever the first
    // method was; the others leave that mark at 0.
    struct {
        int code;
        int as_get;
    } const rows[] = {{301, 0}, {302, 0}, {303, 1}, {307, 0}, {308, 0}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.code);
        test_server server({{{"HTTP/1.1 " + std::to_string(r.code) +
                              " Moved\r\nLocation: /new "
                              "place\r\nContent-Length: 0\r\n\r\n"}}});
        std::string url = server.base() + "/old";
        fetch_probe *p = nullptr;
        run([&] { p = &fetch(url); });
        // A redirect counts as a finished fetch. The client records the target and does not follow
        // it here, so one scripted reply is enough.
        EXPECT_EQ(p->stat.state, ST_OK);
        cache_entry_rec *e = entry_for(url);
        ASSERT_NE(e, nullptr);
        ASSERT_NE(e->redirect, nullptr);
        // The Location is stored as received, with its space not escaped and its path not joined
        // to the server's address.
        EXPECT_STREQ(as_chars(e->redirect), "/new place");
        EXPECT_EQ(e->redirect_as_get, r.as_get);
        conn_abort_all();
        cache_shrink(true);
    }
}

// A transfer cut short leaves an incomplete entry; the next fetch asks for
// the rest. One server sends it (206), one starts over (200), and one
// says there is nothing (204), which leaves the entry empty.
TEST_F(http_test, resumes_ask_for_the_rest)
{
    // The partial answer is appended, so "0123" and "456789" make ten bytes. The full answer must
    // replace the four old bytes instead of following them, and the 204 drops them.
    struct {
        const char *name;
        std::string answer;
        std::string text;
    } const rows[] = {
        {"partial content",
         "HTTP/1.1 206 Partial\r\nContent-Range: bytes 4-9/10\r\n"
         "Content-Length: 6\r\n\r\n456789",
         "0123456789"},
        {"whole document again",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcdefghij",
         "abcdefghij"},
        {"no content after all", "HTTP/1.1 204 No Content\r\n\r\n", ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // With a single try the cut transfer is reported to the caller. The second request then
        // comes from the test's own fetch and not from a retry.
        retries = 1;
        // Ten bytes are promised and four sent before the close, which is how the client knows
        // that the transfer was cut.
        test_server server(
            {{{"HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: "
               "10\r\n\r\n0123"},
              true},
             {{r.answer}}});
        std::string url = server.base() + "/file";
        fetch_probe *second = nullptr;
        run_loop_until([&] { fetch(url); },
                       [&] {
                           if (!probes.back().done())
                               return false;
                           if (!second) {
                               EXPECT_EQ(probes.back().stat.state,
                                         ST_READ_ERROR);
                               EXPECT_EQ(cached_text(url), "0123");
                               second = &fetch(url);
                               return false;
                           }
                           return true;
                       });
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(second->stat.state, ST_OK);
        EXPECT_EQ(cached_text(url), r.text);
        auto got = server.requests();
        ASSERT_EQ(got.size(), 2u);
        // Four bytes are stored, numbered 0 to 3, so the rest begins at 4. No coding is asked for,
        // because the offset counts bytes of the plain document and would not fit a coded one.
        EXPECT_EQ(got[1].bytes, get_request("/file", host_of(server),
                                            "Range: bytes=4-\r\n", false));
        conn_abort_all();
        cache_shrink(true);
        // The probe behind `second` is gone after this, so it must follow the last check that uses
        // it.
        probes.clear();
    }
}

TEST_F(http_test, server_closing_before_the_header_is_asked_without_charsets)
{
    // The first reply has no bytes and closes, so the client sees the connection end before any
    // header. The other two answer the repeated request and the second URL.
    test_server server({{{}, true}, {{ok_reply}}, {{ok_reply}}});
    std::string base = server.base();
    run_in_turn({base + "/a", base + "/b"});
    EXPECT_EQ(probes[0].stat.state, ST_OK);
    // The fetch succeeds in the end, but last_error still holds the failure that led to the second
    // try.
    EXPECT_EQ(probes[0].stat.last_error, ST_READ_ERROR);
    EXPECT_EQ(probes[1].stat.state, ST_OK);
    auto got = server.requests();
    ASSERT_EQ(got.size(), 3u);
    std::string with = get_request("/a", host_of(server));
    EXPECT_EQ(got[0].bytes, with);
    std::string without = with;
    // The expected second request is the first one with just the charset line cut out, so a change
    // to another line would fail the comparison.
    without.erase(without.find(charsets()), charsets().size());
    EXPECT_EQ(got[1].bytes, without);
    EXPECT_EQ(got[2].bytes.find("Accept-Charset"), std::string::npos);
    // The flag belongs to the host name without its port, and it is why the request for /b left
    // the line out from the start, with no failed try of its own.
    EXPECT_EQ(blacklist_flags(as_bytes("127.0.0.1")), BLACK_NO_CHARSET);
}

TEST_F(http_test, blacklisted_server_software_gets_http10_from_then_on)
{
    // The Server line of the first answer makes the client drop that answer and ask again with
    // HTTP/1.0. The later replies have no length, so they end with the close.
    test_server server(
        {{{"HTTP/1.1 200 OK\r\nServer: Purveyor Encrypt Domestic\r\n"
           "Content-Length: 1\r\n\r\nx"}},
         {{"HTTP/1.0 200 OK\r\n\r\nold"}, true},
         {{"HTTP/1.0 200 OK\r\n\r\nagain"}, true}});
    std::string base = server.base();
    run_in_turn({base + "/a", base + "/b"});
    EXPECT_EQ(probes[0].stat.state, ST_OK);
    EXPECT_EQ(probes[0].stat.last_error, ST_RESTART);
    // "old" comes from the second answer; the "x" of the dropped first one must not remain in the
    // entry.
    EXPECT_EQ(cached_text(base + "/a"), "old");
    EXPECT_EQ(cached_text(base + "/b"), "again");
    auto got = server.requests();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].bytes.rfind("GET /a HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(got[1].bytes.rfind("GET /a HTTP/1.0\r\n", 0), 0u);
    // The request for /b is in HTTP/1.0 at once. Three requests for two documents show that the
    // restart happened only for the first.
    EXPECT_EQ(got[2].bytes.rfind("GET /b HTTP/1.0\r\n", 0), 0u);
    EXPECT_EQ(got[2].bytes.find("Connection:"), std::string::npos);
}

TEST_F(http_test, silent_server_ends_in_a_receive_timeout)
{
    receive_timeout = 1;
    // With a single try the timeout is the final result and not the reason for another request.
    retries = 1;
    // This reply sends nothing and leaves the connection open. With a close the client would get a
    // read error instead of waiting.
    test_server server({server_reply{}});
    fetch_probe *p = nullptr;
    run([&] { p = &fetch(server.base() + "/"); });
    EXPECT_EQ(p->stat.state, ST_RECEIVE_TIMEOUT);
    // Having passed this state, the client was waiting for an answer when time ran out, not for
    // the connection.
    EXPECT_TRUE(saw(*p, ST_REQUEST_SENT));
    EXPECT_EQ(server.requests().size(), 1u);
}

namespace {

// "two.test" has a refusing address first, then the test server's.
int
two_addresses(const char *name, lookup_address *out, int max)
{
    // The result is the number of addresses written, and 0 makes the lookup fail. Room for fewer
    // than two is refused, so nothing is written past the end of out.
    if (std::strcmp(name, "two.test") || max < 2)
        return 0;
    out[0] = {};
    out[0].family = AF_INET;
    // Addresses are in network byte order, hence htonl. This one is on the loopback network too,
    // but the test server does not listen on it, so a connect is refused at once.
    out[0].address = htonl(0x7f000002);
    out[1] = out[0];
    out[1].address = htonl(INADDR_LOOPBACK);
    return 2;
}

} // namespace

TEST_F(http_test, second_address_answers_when_the_first_refuses)
{
    dns_resolver_test_hook(two_addresses);
    test_server server({{{ok_reply}}});
    std::string url = "http://two.test:" + std::to_string(server.port()) + "/";
    fetch_probe *p = nullptr;
    run([&] { p = &fetch(url); });
    EXPECT_EQ(p->stat.state, ST_OK);
    // The first address refused; that is the error before the connect.
    EXPECT_EQ(p->stat.last_error, -ECONNREFUSED);
    // The refused attempt never reached the server, so the one connection it accepted is the one
    // to the second address.
    EXPECT_EQ(server.accepted(), 1);
    EXPECT_TRUE(saw(*p, ST_LOOKUP));
    auto got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    // The Host line keeps the name from the URL, whichever of its addresses answered.
    EXPECT_EQ(got[0].bytes,
              get_request("/", "two.test:" + std::to_string(server.port())));
}

namespace {

// "both.test" has ::1 first, then 127.0.0.1, as a resolver sorts a host
// with both families.
int
both_families(const char *name, lookup_address *out, int max)
{
    if (std::strcmp(name, "both.test") || max < 2)
        return 0;
    out[0] = {};
    out[0].family = AF_INET6;
    // An IPv6 address is 16 bytes already in network order, so it is copied as it is, while the
    // IPv4 one below goes through htonl.
    std::memcpy(out[0].address6, &in6addr_loopback, 16);
    out[1] = {};
    out[1].family = AF_INET;
    out[1].address = htonl(INADDR_LOOPBACK);
    return 2;
}

} // namespace

// The first address of a host with both families is its IPv6 one; when
// nothing listens there, the IPv4 address takes the request. A URL naming
// the address in brackets gets them in its Host line as well.
TEST_F(http_test, ipv6_address_first_then_ipv4)
{
    // Without an IPv6 loopback the first connect could not succeed, and the test would report on
    // the machine instead of the client.
    if (!ipv6_loopback_available())
        GTEST_SKIP() << "no ::1 on this machine";
    dns_resolver_test_hook(both_families);
    // When the server listens on the first address nothing fails and last_error stays 0. Otherwise
    // the refusal on ::1 is what remains after the IPv4 connect succeeds.
    struct {
        bool ipv6; // Where the server listens.
        int last_error;
    } const cases[] = {{true, 0}, {false, -ECONNREFUSED}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.ipv6 ? "server on ::1" : "server on 127.0.0.1");
        test_server server({{{ok_reply}}}, nullptr, tc.ipv6);
        std::string host = "both.test:" + std::to_string(server.port());
        fetch_probe *p = nullptr;
        run([&] { p = &fetch("http://" + host + "/", 3); });
        EXPECT_EQ(p->stat.state, ST_OK);
        EXPECT_EQ(p->stat.last_error, tc.last_error);
        EXPECT_EQ(server.accepted(), 1);
        auto got = server.requests();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].bytes, get_request("/", host));
    }

    // The last part names its address in the URL and must work without the test resolver, which
    // knows no name but both.test.
    dns_resolver_test_hook(nullptr);
    test_server server({{{ok_reply}}}, nullptr, true);
    std::string host = "[::1]:" + std::to_string(server.port());
    fetch_probe *p = nullptr;
    run([&] { p = &fetch("http://" + host + "/x"); });
    EXPECT_EQ(p->stat.state, ST_OK);
    EXPECT_EQ(cached_text("http://" + host + "/x"), "ok");
    auto got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, get_request("/x", host));
}

TEST_F(http_test, unknown_host_is_host_not_found)
{
    // This resolver answers 0 for names other than two.test, so the failure does not depend on the
    // network of the machine.
    dns_resolver_test_hook(two_addresses);
    retries = 1;
    fetch_probe *p = nullptr;
    run([&] { p = &fetch("http://nowhere.test/"); });
    EXPECT_EQ(p->stat.state, ST_HOST_NOT_FOUND);
}

TEST_F(http_test, cookies_go_to_the_store_and_come_back)
{
    // The second cookie has no path, so it takes the directory of the page that set it. For /set
    // that is "/", which covers /get as well.
    test_server server(
        {{{"HTTP/1.1 200 OK\r\nSet-Cookie: a=1; path=/\r\nSet-Cookie: "
           "b=2\r\nContent-Length: 0\r\n\r\n"}},
         {{ok_reply}}});
    std::string base = server.base();
    // The fetches must not overlap: the second request can carry the cookies only once the first
    // answer has been read.
    run_in_turn({base + "/set", base + "/get"});
    auto got = server.requests();
    ASSERT_EQ(got.size(), 2u);
    // The store decides which cookies apply; whatever it adds comes right
    // before the empty line, as one whole line.
    int len;
    unsigned char *s = str_new(&len);
    ASSERT_NE(s, nullptr);
    // The string and its length go in by address because adding text may move the string. Only the
    // pointer as updated here may be read and freed afterwards.
    cookie_add_header(&s, &len, as_bytes((base + "/get").c_str()));
    // The text is copied so that the client's string can be freed before the checks, one of which
    // may end the test early.
    std::string cookie_line = as_chars(s);
    mem_free(s);
    // Without these two checks an empty store would pass, since the request and the expected line
    // would then both lack the cookies.
    EXPECT_NE(cookie_line.find("a=1"), std::string::npos) << cookie_line;
    EXPECT_NE(cookie_line.find("b=2"), std::string::npos) << cookie_line;
    EXPECT_EQ(got[1].bytes, get_request("/get", host_of(server), cookie_line));
    // The cookie list is global and outlives the fetches. Each turn removes its first member, so
    // nothing is left for later tests or for the leak check.
    while (!list_is_empty(&all_cookies))
        cookie_delete(list_entry<cookie>(all_cookies.next));
}

// Every allocation of a whole fetch may fail: the request then ends with
// some error, and nothing leaks or breaks.
TEST_F(http_test, every_allocation_of_a_fetch_may_fail)
{
    // One try for each fetch, so that a failed allocation ends it instead of starting a new
    // request.
    retries = 1;
    // The helper fetches many times over, so far more replies are scripted than one fetch needs.
    // Each closes its connection, so no idle socket is carried into the next round.
    test_server server(std::vector<server_reply>(
        2000, server_reply{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                            "\r\n3\r\nabc\r\n0\r\n\r\n"},
                           true}));
    fetch_with_each_allocation_failing(server.base() + "/x");
}

// The same with a coded body and credentials in the URL: the decoder and
// the store give everything back whichever allocation fails.
TEST_F(http_test, every_allocation_of_a_coded_authenticated_fetch_may_fail)
{
    retries = 1;
    // A very short text keeps the fetch small, though it still goes through the decoder from
    // beginning to end.
    std::string gz = zlib_coded("a coded body\n", 31);
    test_server server(std::vector<server_reply>(
        2000, server_reply{{"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
                            "Content-Length: " +
                            std::to_string(gz.size()) + "\r\n\r\n" + gz},
                           true}));
    // The URL is put together here because the user and password have to stand between the scheme
    // and the host, where server.base() has no place for them.
    fetch_with_each_allocation_failing(
        "http://u:p@127.0.0.1:" + std::to_string(server.port()) + "/x");
}

// Bodies far larger than one read, by length and in large chunks, arrive
// whole and in order while the reads grow.
TEST_F(http_test, large_bodies_arrive_whole)
{
    std::string body;
    for (int i = 0; body.size() < 3u * 1048576; i++)
        body += std::to_string(i * 7919L) + ",";
    std::string chunked;
    // Each full chunk holds 300000 bytes, 493e0 in hexadecimal, and the last one holds the
    // remainder.
    for (std::size_t at = 0; at < body.size(); at += 300000) {
        std::string piece = body.substr(at, 300000);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunked += size + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    test_server server(
        {{{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body}},
         {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked}}});
    std::string base = server.base();
    // Each is checked as soon as it is done: the cache, 1 MiB by default,
    // lets the first go for the second.
    const char *paths[] = {"/length", "/chunked"};
    std::size_t step = 0;
    run_loop_until([&] { fetch(base + paths[0]); },
                   [&] {
                       if (!probes.back().done())
                           return false;
                       // step still names the fetch that has just finished, so the check has to
                       // come before it is counted up.
                       EXPECT_TRUE(cached_text(base + paths[step]) == body)
                           << paths[step];
                       // After the first document step becomes 1 and the chunked one is fetched;
                       // after the second it becomes 2 and the loop ends.
                       if (++step < 2) {
                           fetch(base + paths[step]);
                           return false;
                       }
                       return true;
                   });
    EXPECT_EQ(probes[0].stat.state, ST_OK);
    EXPECT_EQ(probes[1].stat.state, ST_OK);
    EXPECT_TRUE(saw(probes[0], ST_TRANSFERRING));
}
