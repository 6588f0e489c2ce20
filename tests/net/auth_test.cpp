// Basic authentication: the Authorization line from the URL and from the
// store, the retry after a 401, and credentials that stay with their
// server.
#include "net/auth.h"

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
