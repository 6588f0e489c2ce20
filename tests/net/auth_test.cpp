// Basic authentication: the Authorization line from the URL and from the
// store, the retry after a 401, and credentials that stay with their
// server; the login of a proxy, from its option or the store, sent to
// that proxy alone.
#include "net/auth.h"

#include "config/default.h"
#include "core/main.h"
#include "net/cache.h"
#include "net/sched.h"
#include "support/net_harness.h"
#include "support/run_program.h"

#include <cstring>
#include <string>

namespace {

std::string
take(unsigned char *s)
{
    std::string r = s ? as_chars(s) : "(null)";
    if (s)
        mem_free(s);
    return r;
}

std::string
basic(const std::string &pair)
{
    return "Authorization: Basic " +
           take(auth_base64(as_bytes(pair.c_str()),
                            static_cast<int>(pair.size()))) +
           "\r\n";
}

// The Authorization line of a request, or "" when it has none.
std::string
authorization(const std::string &request)
{
    std::size_t at = request.find("\r\nAuthorization: ");
    if (at == std::string::npos)
        return "";
    std::size_t end = request.find("\r\n", at + 2);
    return request.substr(at + 2, end - at);
}

const std::string ok_reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

std::string
challenge(const std::string &realm)
{
    return "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"" +
           realm + "\"\r\nContent-Length: 6\r\n\r\nlogin!";
}

// The Proxy-Authorization line of a request, or "" when it has none.
std::string
proxy_authorization(const std::string &request)
{
    std::size_t at = request.find("\r\nProxy-Authorization: ");
    if (at == std::string::npos)
        return "";
    std::size_t end = request.find("\r\n", at + 2);
    return request.substr(at + 2, end - at);
}

std::string
proxy_basic(const std::string &pair)
{
    return "Proxy-" + basic(pair);
}

} // namespace

using auth_test = net_test;

TEST_F(auth_test, base64_and_challenges)
{
    struct {
        const char *in, *out;
    } const codes[] = {
        {"", ""},
        {"A", "QQ=="},
        {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
    };
    for (const auto &tc : codes) {
        SCOPED_TRACE(tc.in);
        EXPECT_EQ(take(auth_base64(as_bytes(tc.in),
                                   static_cast<int>(std::strlen(tc.in)))),
                  tc.out);
    }
    struct {
        const char *head, *realm;
    } const heads[] = {
        {"\r\nWWW-Authenticate: Basic realm=\"Site\"\r\n", "Site"},
        {"\r\nWWW-Authenticate: basic realm=plain\r\n", "plain"},
        {"\r\nWWW-Authenticate: Basic realm=\"a \\\"q\\\" b\"\r\n",
         "a \"q\" b"},
        {"\r\nWWW-Authenticate: Negotiate, Basic realm=\"Two\"\r\n", "Two"},
        {"\r\nWWW-Authenticate: Digest realm=\"D\"\r\n"
         "WWW-Authenticate: Basic realm=\"B\"\r\n",
         "B"},
        {"\r\nWWW-Authenticate: Basic\r\n", ""},
        {"\r\nWWW-Authenticate: Digest realm=\"D\"\r\n", "(null)"},
        {"\r\nWWW-Authenticate: Basically realm=\"x\"\r\n", "(null)"},
        {"\r\nContent-Length: 0\r\n", "(null)"},
    };
    for (const auto &tc : heads) {
        SCOPED_TRACE(tc.head);
        EXPECT_EQ(take(auth_basic_realm(as_bytes(tc.head))), tc.realm);
    }
}

// The URL's credentials (percent-decoded) go with its request; once the
// server has taken them, a later request to it without credentials of its
// own sends them too. A request to another port of the host is another
// server and gets none.
TEST_F(auth_test, credentials_from_the_url_and_for_the_session)
{
    // The first connection closes: the server takes one at a time, and the
    // second request, for another user part, does not reuse it.
    test_server server({{{ok_reply}, true}, {{ok_reply}}});
    test_server other({{{ok_reply}}});
    std::string at = "127.0.0.1:" + std::to_string(server.port());
    run_in_turn({"http://us%40r:pa:ss@" + at + "/a", "http://" + at + "/b",
                 other.base() + "/c"});
    for (const fetch_probe &p : probes)
        EXPECT_EQ(p.stat.state, ST_OK);
    auto got = server.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(authorization(got[0].bytes), basic("us@r:pa:ss"));
    EXPECT_EQ(authorization(got[1].bytes), basic("us@r:pa:ss"));
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(authorization(other.requests()[0].bytes), "");
    EXPECT_EQ(auth_count(), 1);
}

// A 401 for a realm the store has other credentials for is asked once
// more with them; any other 401 is the document.
TEST_F(auth_test, a_401_is_asked_again_with_the_realms_credentials)
{
    struct {
        const char *name;
        std::vector<server_reply> replies;
        std::vector<std::string> sent; // The credentials of each request.
        std::string document;
    } const cases[] = {
        {"the realm's credentials help",
         {{{challenge("A")}}, {{ok_reply}}},
         {basic("b:2"), basic("a:1")},
         "ok"},
        {"they are refused too: no third try",
         {{{challenge("A")}}, {{challenge("A")}}},
         {basic("b:2"), basic("a:1")},
         "login!"},
        {"a realm the store does not know",
         {{{challenge("C")}}},
         {basic("b:2")},
         "login!"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        test_server server(tc.replies);
        std::string url = server.base() + "/page";
        ASSERT_EQ(auth_store(as_bytes(url.c_str()), as_bytes("A"),
                             as_bytes("a"), as_bytes("1")),
                  0);
        ASSERT_EQ(auth_store(as_bytes(url.c_str()), as_bytes("B"),
                             as_bytes("b"), as_bytes("2")),
                  0);
        fetch_probe *p = nullptr;
        run([&] { p = &fetch(url); });
        EXPECT_EQ(p->stat.state, ST_OK);
        EXPECT_EQ(cached_text(url), tc.document);
        auto got = server.requests();
        ASSERT_EQ(got.size(), tc.sent.size());
        for (std::size_t i = 0; i < got.size(); i++)
            EXPECT_EQ(authorization(got[i].bytes), tc.sent[i]) << i;
        conn_abort_all();
        cache_shrink(true);
        auth_release();
        probes.clear();
    }

    // The URL's own credentials, refused, are not kept.
    test_server server({{{challenge("A")}}});
    std::string url =
        "http://u:wrong@127.0.0.1:" + std::to_string(server.port()) + "/page";
    run([&] { fetch(url); });
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(auth_count(), 0);
}

// A redirect to another host takes no credentials along; one on the same
// server keeps them.
TEST_F(auth_test, no_credentials_after_a_redirect_to_another_host)
{
    test_server elsewhere({{{ok_reply}}});
    std::string target =
        "http://localhost:" + std::to_string(elsewhere.port()) + "/there";
    test_server server({{{"HTTP/1.1 302 Found\r\nLocation: "
                          "/next\r\nContent-Length: 0\r\n\r\n"}},
                        {{"HTTP/1.1 302 Found\r\nLocation: " + target +
                          "\r\nContent-Length: 0\r\n\r\n"}}});
    program_result r = run_zemta(
        {"-source",
         "http://u:p@127.0.0.1:" + std::to_string(server.port()) + "/start"});
    EXPECT_EQ(r.out, "ok");
    EXPECT_EQ(r.exit_code, 0);
    auto got = server.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(authorization(got[0].bytes), basic("u:p"));
    EXPECT_EQ(authorization(got[1].bytes), basic("u:p"));
    ASSERT_EQ(elsewhere.requests().size(), 1u);
    EXPECT_EQ(authorization(elsewhere.requests()[0].bytes), "");
}

// A proxy that asks for a login gets the one its option names, or the
// store's for its realm (as the login dialog keeps it), in a
// Proxy-Authorization line; a refused login ends the request as one that
// needs a login, with the proxy's challenge kept and nothing of its page
// stored under the URL. Other stored credentials for the realm are tried
// once.
TEST_F(auth_test, a_proxy_gets_its_login_and_nothing_else_does)
{
    struct {
        const char *name;
        const char *option_login; // "user:password@", or "".
        const char *stored;       // "user:password" for realm "Cache", or "".
        std::vector<std::string> sent;
        int state;
        int kind = PROXY_HTTP;
        const char *url = "http://site.test/page";
    } const cases[] = {
        {"no login", "", "", {""}, ST_PROXY_AUTH},
        {"ftp through the FTP proxy's login",
         "al%40x:se%3Acret@",
         "",
         {proxy_basic("al@x:se:cret")},
         ST_OK,
         PROXY_FTP,
         "ftp://site.test/file"},
        {"the option's",
         "al%40x:se%3Acret@",
         "",
         {proxy_basic("al@x:se:cret")},
         ST_OK},
        {"the option's, wrong",
         "al%40x:wrong@",
         "",
         {proxy_basic("al@x:wrong")},
         ST_PROXY_AUTH},
        {"the store's for the realm",
         "",
         "al@x:se:cret",
         {proxy_basic("al@x:se:cret")},
         ST_OK},
        {"the option's refused, then the realm's",
         "al%40x:wrong@",
         "al@x:se:cret",
         {proxy_basic("al@x:wrong"), proxy_basic("al@x:se:cret")},
         ST_OK},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        login_proxy proxy("al@x:se:cret", "Cache");
        std::string option = tc.option_login + proxy.address();
        ASSERT_EQ(set_proxy_option(tc.kind, as_bytes(option.c_str())), nullptr);
        std::string proxy_form = "proxy://" + proxy.address() + "/";
        if (*tc.stored) {
            std::string pair = tc.stored;
            std::size_t colon = pair.find(':');
            ASSERT_EQ(auth_store(as_bytes(proxy_form.c_str()),
                                 as_bytes("Cache"),
                                 as_bytes(pair.substr(0, colon).c_str()),
                                 as_bytes(pair.substr(colon + 1).c_str())),
                      0);
        }
        std::string url = tc.url;
        fetch_probe *p = nullptr;
        run([&] { p = &fetch(url); });
        EXPECT_EQ(p->stat.state, tc.state);
        auto got = proxy.requests();
        ASSERT_EQ(got.size(), tc.sent.size());
        for (std::size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].rfind("GET " + url + " HTTP/1.1\r\n", 0), 0u)
                << got[i];
            EXPECT_EQ(proxy_authorization(got[i]), tc.sent[i]) << i;
            // The proxy's login is no server's.
            EXPECT_EQ(authorization(got[i]), "") << i;
        }
        if (tc.state == ST_OK) {
            EXPECT_EQ(cached_text(url), "via proxy: " + url);
        } else {
            EXPECT_EQ(cached_text(url), "(none)");
            EXPECT_EQ(take(auth_proxy_challenge(as_bytes(proxy_form.c_str()))),
                      "Cache");
        }
        // The value shows no password.
        std::string value = proxy_option(tc.kind);
        EXPECT_EQ(value.find("cret"), std::string::npos);
        EXPECT_EQ(value.find("wrong"), std::string::npos);
        conn_abort_all();
        cache_shrink(true);
        auth_release();
        wipe_proxy_logins();
        proxy_option(tc.kind)[0] = 0;
        probes.clear();
    }
}

// Each allocation of a request through a proxy with a login, failing in
// turn, ends the request cleanly and leaks nothing.
TEST_F(auth_test, a_proxy_login_survives_running_out_of_memory)
{
    login_proxy proxy("u:p", "Mem");
    std::string option = "u:p@" + proxy.address();
    ASSERT_EQ(set_proxy_option(PROXY_HTTP, as_bytes(option.c_str())), nullptr);
    fetch_with_each_allocation_failing("http://site.test/m");
    EXPECT_EQ(proxy_authorization(proxy.requests().at(0)), proxy_basic("u:p"));
    EXPECT_GT(proxy.requests().size(), 20u);
}

// The login goes only to the proxy it was given with: not to a server
// fetched directly, and not to another proxy once the option names
// another one, also with the same user.
TEST_F(auth_test, a_proxy_login_stays_with_its_proxy)
{
    login_proxy first("u:p", "One");
    login_proxy second("u:p", "Two");
    test_server server({{{ok_reply}}});
    std::string with_login = "u:p@" + first.address();
    ASSERT_EQ(set_proxy_option(PROXY_HTTP, as_bytes(with_login.c_str())),
              nullptr);
    EXPECT_EQ(std::string(http_proxy), "u@" + first.address());
    fetch_probe *p = nullptr;
    run([&] { p = &fetch("http://site.test/a"); });
    EXPECT_EQ(p->stat.state, ST_OK);

    // The option as a dialog shows it again, for the other proxy.
    std::string moved = "u@" + second.address();
    ASSERT_EQ(set_proxy_option(PROXY_HTTP, as_bytes(moved.c_str())), nullptr);
    run([&] { p = &fetch("http://site.test/b"); });
    EXPECT_EQ(p->stat.state, ST_PROXY_AUTH);

    http_proxy[0] = 0;
    run([&] { p = &fetch(server.base() + "/c"); });
    EXPECT_EQ(p->stat.state, ST_OK);

    ASSERT_EQ(first.requests().size(), 1u);
    EXPECT_EQ(proxy_authorization(first.requests()[0]), proxy_basic("u:p"));
    ASSERT_EQ(second.requests().size(), 1u);
    EXPECT_EQ(proxy_authorization(second.requests()[0]), "");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(proxy_authorization(server.requests()[0].bytes), "");
    EXPECT_EQ(authorization(server.requests()[0].bytes), "");
}

// -dump and -source through a proxy that asks for a login: with the right
// one from -http-proxy the page comes; without one, or with a wrong one,
// the run fails with the reason and the exit code of a failed load, and
// tells nothing of the password.
TEST_F(auth_test, dump_and_source_through_a_proxy_that_asks_for_a_login)
{
    struct {
        const char *mode;
        const char *login;
        std::string out, err;
        int exit_code;
        std::string sent;
    } const cases[] = {
        {"-source", "al:s%3Ame@", "via proxy: http://site.test/x", "",
         EXIT_NORMAL, proxy_basic("al:s:me")},
        {"-dump", "al:s%3Ame@", "via proxy: http://site.test/x\n", "",
         EXIT_NORMAL, proxy_basic("al:s:me")},
        {"-source", "", "", "Proxy authentication required\n", EXIT_DUMP_FAILED,
         ""},
        {"-dump", "", "", "Proxy authentication required\n", EXIT_DUMP_FAILED,
         ""},
        {"-source", "al:wrong@", "", "Proxy authentication required\n",
         EXIT_DUMP_FAILED, proxy_basic("al:wrong")},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(std::string(tc.mode) + " " + tc.login);
        login_proxy proxy("al:s:me", "Cache");
        program_result r = run_zemta({"-http-proxy", tc.login + proxy.address(),
                                      tc.mode, "http://site.test/x"});
        EXPECT_EQ(r.out, tc.out);
        EXPECT_EQ(r.err, tc.err);
        EXPECT_EQ(r.exit_code, tc.exit_code);
        auto got = proxy.requests();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(proxy_authorization(got[0]), tc.sent);
    }
}
