// HTTPS against a server of ours whose certificates come from a throwaway
// certificate authority made for each test.
#include "net/tls.h"

#include "config/default.h"
#include "net/auth.h"
#include "net/cache.h"
#include "net/dns.h"
#include "net/http.h"
#include "net/sched.h"
#include "net/tls_lib.h"
#include "support/net_harness.h"
#include "support/test_files.h"

#include <arpa/inet.h>
#include <cstring>
#include <openssl/ssl.h>
#include <regex>

namespace {

// "localhost" and dotted addresses, without the system's resolver.
int
localhost_only(const char *name, lookup_address *out, int max)
{
    in_addr a;
    if (!std::strcmp(name, "localhost"))
        a.s_addr = htonl(INADDR_LOOPBACK);
    else if (inet_pton(AF_INET, name, &a) != 1)
        return 0;
    if (max < 1)
        return 0;
    out[0] = {};
    out[0].family = AF_INET;
    out[0].address = a.s_addr;
    return 1;
}

const std::string doc_reply =
    "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret";

class tls_test : public net_test {
  protected:
    test_pki pki;
    scoped_env env;

    void SetUp() override
    {
        net_test::SetUp();
        ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
        trust(pki.ca);
        dns_resolver_test_hook(localhost_only);
    }

    void TearDown() override
    {
        // A test that failed half-way must not leave the next one without
        // the library.
        tls_lib_test_hook(nullptr);
        net_test::TearDown();
    }

    // The trust store is this CA alone; the context is made anew with it.
    void trust(const std::string &ca)
    {
        env.set("SSL_CERT_FILE", ca);
        env.set("SSL_CERT_DIR", pki.dir);
        tls_context_free();
    }
};

} // namespace

TEST_F(tls_test, trusted_server_is_reached_by_name_and_by_address)
{
    test_server server({{{doc_reply}}, {{doc_reply}}}, &pki.good);
    std::string port = std::to_string(server.port());
    const std::string urls[] = {"https://localhost:" + port + "/doc",
                                "https://127.0.0.1:" + port + "/doc"};
    run_in_turn({urls[0], urls[1]});
    ASSERT_EQ(probes.size(), 2u);
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(urls[i]);
        EXPECT_EQ(probes[i].stat.state, ST_OK);
        EXPECT_EQ(cached_text(urls[i]), "secret");
        cache_entry_rec *e = nullptr;
        ASSERT_EQ(cache_lookup(as_bytes(urls[i].c_str()), &e), 0);
        ASSERT_NE(e->cipher_text, nullptr);
        EXPECT_TRUE(std::regex_match(as_chars(e->cipher_text),
                                     std::regex("[0-9]+-bit TLSv1\\.[23] .+")))
            << as_chars(e->cipher_text);
    }
    auto got = server.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes.rfind(
                  "GET /doc HTTP/1.1\r\nHost: localhost:" + port + "\r\n", 0),
              0u);
    // TLS sockets are never kept for another request.
    EXPECT_EQ(scheduler_info(INFO_IDLE_SOCKETS), 0);
    EXPECT_EQ(server.accepted(), 2);
}

// Every try meets the same failure: nothing is weakened for a retry. Each
// fault is told by its own reason.
TEST_F(tls_test, servers_that_do_not_verify_end_in_ssl_error)
{
    tls_server_files old_server = pki.good;
    old_server.max_version = TLS1_1_VERSION;
    struct row {
        const char *name;
        const tls_server_files *files;
        bool other_ca;
        const char *host;
        const char *reason;
    };
    const row rows[] = {
        {"untrusted authority", &pki.good, true, "localhost",
         "certificate of an unknown issuer"},
        {"certificate for another name", &pki.wrong_host, false, "localhost",
         "certificate is for another host"},
        {"certificate without the address", &pki.wrong_host, false, "127.0.0.1",
         "certificate is for another host"},
        {"expired certificate", &pki.expired, false, "localhost",
         "certificate has expired"},
        {"certificate not valid yet", &pki.not_yet_valid, false, "localhost",
         "certificate is not yet valid"},
        {"self-signed certificate", &pki.self_signed, false, "localhost",
         "self-signed certificate"},
        {"server that speaks TLS 1.1 at most", &old_server, false, "localhost",
         "the server's protocol version is too old"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        trust(r.other_ca ? pki.other_ca : pki.ca);
        test_server server({{{doc_reply}}}, r.files);
        fetch_probe *p = nullptr;
        run([&] {
            p = &fetch("https://" + std::string(r.host) + ":" +
                       std::to_string(server.port()) + "/");
        });
        EXPECT_EQ(p->stat.state, ST_SSL_ERROR);
        EXPECT_STREQ(p->stat.error_detail, r.reason);
        EXPECT_TRUE(server.requests().empty());
        EXPECT_EQ(server.accepted(), retries);
        conn_abort_all();
    }
}

TEST_F(tls_test, sessions_need_a_server_name)
{
    EXPECT_EQ(ssl_new_session(as_bytes("")), nullptr);
    ssl_st *s = ssl_new_session(as_bytes("example.org"));
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(SSL_get_servername(s, TLSEXT_NAMETYPE_host_name),
                 "example.org");
    SSL_free(s);
    // An address goes out without a server name.
    s = ssl_new_session(as_bytes("127.0.0.1"));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SSL_get_servername(s, TLSEXT_NAMETYPE_host_name), nullptr);
    SSL_free(s);
}

TEST_F(tls_test, every_allocation_of_a_secure_fetch_may_fail)
{
    retries = 1;
    test_server server(
        std::vector<server_reply>(2000, server_reply{{doc_reply}, true}),
        &pki.good);
    fetch_with_each_allocation_failing(server.base() + "/doc");
}

TEST_F(tls_test, large_body_arrives_whole)
{
    std::string body;
    for (int i = 0; body.size() < 1048576; i++)
        body += std::to_string(i) + " ";
    test_server server({{{"HTTP/1.1 200 OK\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body}}},
                       &pki.good);
    std::string url =
        "https://localhost:" + std::to_string(server.port()) + "/";
    fetch_probe *p = nullptr;
    run([&] { p = &fetch(url); });
    EXPECT_EQ(p->stat.state, ST_OK);
    EXPECT_TRUE(cached_text(url) == body);
}

// Without the library an https URL fails at once, before it connects,
// with the loader's reason kept for the user; plain http goes on working,
// and https does again once the library can be had.
TEST_F(tls_test, a_library_that_cannot_be_loaded_fails_only_https)
{
    struct row {
        const char *name;
        const char *soname;
        const char *reason;
    };
    const row rows[] = {
        {"missing library", "libzemta-no-such-library.so.3",
         "libzemta-no-such-library.so.3"},
        {"library without the functions", "libc.so.6", "undefined symbol"},
    };
    test_server secure_server({{{doc_reply}}}, &pki.good);
    test_server plain_server({{{doc_reply}}, {{doc_reply}}});
    std::string secure =
        "https://localhost:" + std::to_string(secure_server.port()) + "/doc";
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        tls_lib_test_hook(r.soname);
        std::string plain = plain_server.base() + "/" + r.soname;
        fetch_probe *s = nullptr, *p = nullptr;
        run([&] {
            s = &fetch(secure, 3);
            p = &fetch(plain);
        });
        EXPECT_EQ(s->stat.state, ST_SSL_ERROR);
        EXPECT_EQ(p->stat.state, ST_OK);
        EXPECT_EQ(cached_text(plain), "secret");
        ASSERT_NE(tls_load_error(), nullptr);
        EXPECT_NE(std::strstr(tls_load_error(), r.reason), nullptr)
            << tls_load_error();
        EXPECT_EQ(ssl_new_session(as_bytes("example.org")), nullptr);
        EXPECT_EQ(tls_lib.SSL_new, nullptr);
        conn_abort_all();
    }
    EXPECT_EQ(secure_server.accepted(), 0);

    tls_lib_test_hook(nullptr);
    fetch_probe *s = nullptr;
    run([&] { s = &fetch(secure, 3); });
    EXPECT_EQ(s->stat.state, ST_OK);
    EXPECT_EQ(cached_text(secure), "secret");
    EXPECT_EQ(tls_load_error(), nullptr);
}

// The header and the body come as TLS records of their own, back to back,
// from a server that keeps the connection open afterwards: a read that
// stops inside a record leaves its last bytes inside the TLS library,
// where no readable socket announces them.
TEST_F(tls_test, bodies_in_records_of_their_own_arrive_whole)
{
    receive_timeout = 2;
    unrestartable_receive_timeout = 2;
    retries = 1;
    for (int size : {16383, 16384, 49152}) {
        SCOPED_TRACE(size);
        std::string body;
        for (int i = 0; static_cast<int>(body.size()) < size; i++)
            body += static_cast<char>('a' + i % 26);
        server_reply reply{{"HTTP/1.1 200 OK\r\nContent-Length: " +
                                std::to_string(size) + "\r\n\r\n",
                            body}};
        reply.together = true;
        test_server server({reply}, &pki.good);
        std::string url =
            "https://localhost:" + std::to_string(server.port()) + "/";
        fetch_probe *p = nullptr;
        run([&] { p = &fetch(url); });
        EXPECT_EQ(p->stat.state, ST_OK);
        EXPECT_TRUE(cached_text(url) == body) << cached_text(url).size();
        conn_abort_all();
    }
}

// The server ends TLS with a close_notify right behind the last data and
// keeps its socket open: the close ends a body that it delimits, and cuts
// off one that said it was longer.
TEST_F(tls_test, close_notify_with_the_last_data_ends_the_stream)
{
    receive_timeout = 2;
    unrestartable_receive_timeout = 2;
    retries = 1;
    const std::string body(3000, 'z');
    struct row {
        const char *name;
        std::string reply;
        int state;
    };
    const row rows[] = {
        {"a body up to the close", "HTTP/1.0 200 OK\r\n\r\n" + body, ST_OK},
        {"a body by its length",
         "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + body, ST_OK},
        {"a body shorter than its length",
         "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + body,
         ST_READ_ERROR},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        server_reply reply{{r.reply}};
        reply.close_notify = true;
        test_server server({reply}, &pki.good);
        std::string url =
            "https://localhost:" + std::to_string(server.port()) + "/";
        fetch_probe *p = nullptr;
        run([&] { p = &fetch(url); });
        EXPECT_EQ(p->stat.state, r.state);
        EXPECT_TRUE(cached_text(url) == body) << cached_text(url).size();
        conn_abort_all();
    }
}

// A proxy that asks for a login gets it on the CONNECT of the tunnel; the
// request inside the tunnel, the server's, never carries it. Without the
// right login nothing reaches the server and nothing is shown.
TEST_F(tls_test, a_tunnel_through_a_proxy_that_asks_for_a_login)
{
    struct {
        const char *name;
        const char *login;
        int state;
    } const rows[] = {
        {"the right login", "tun:nel@", ST_OK},
        {"none", "", ST_PROXY_AUTH},
        {"a wrong one", "tun:wrong@", ST_PROXY_AUTH},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        test_server server({{{doc_reply}}}, &pki.good);
        login_proxy proxy("tun:nel", "Tunnels");
        std::string option = r.login + proxy.address();
        ASSERT_EQ(set_proxy_option(PROXY_HTTP, as_bytes(option.c_str())),
                  nullptr);
        std::string host = "localhost:" + std::to_string(server.port());
        std::string url = "https://" + host + "/doc";
        fetch_probe *p = nullptr;
        run([&] { p = &fetch(url); });
        EXPECT_EQ(p->stat.state, r.state);
        auto heard = proxy.requests();
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0].rfind("CONNECT " + host + " HTTP/1.1\r\n", 0), 0u);
        EXPECT_EQ(heard[0].find("Proxy-Authorization: ") != std::string::npos,
                  *r.login != 0)
            << heard[0];
        auto got = server.requests();
        if (r.state == ST_OK) {
            EXPECT_EQ(cached_text(url), "secret");
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].bytes.find("Authorization"), std::string::npos)
                << got[0].bytes;
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(cached_text(url), "(none)");
        }
        conn_abort_all();
        cache_shrink(true);
        auth_release();
        wipe_proxy_logins();
        http_proxy[0] = 0;
    }
}

// Through an HTTP proxy an https URL is a tunnel: the proxy hears only
// CONNECT with the server and port, the server gets the request it gets
// without a proxy, and its certificate is checked against its own name,
// not the proxy's. A proxy that refuses the tunnel shows nothing of its
// own under the https URL.
TEST_F(tls_test, https_through_a_proxy_tunnel)
{
    retries = 1;
    struct row {
        const char *name;
        const tls_server_files *files;
        std::string proxy_answer;
        int state;
        const char *reason;
    };
    const row rows[] = {
        {"verified", &pki.good, "HTTP/1.1 200 Connection established\r\n\r\n",
         ST_OK, nullptr},
        {"another host's certificate", &pki.wrong_host,
         "HTTP/1.1 200 Connection established\r\n\r\n", ST_SSL_ERROR,
         "certificate is for another host"},
        {"proxy wants a login", &pki.good,
         "HTTP/1.1 407 Proxy Authentication Required\r\n"
         "Content-Length: 5\r\n\r\nlogin",
         ST_PROXY_AUTH, nullptr},
        {"proxy refuses", &pki.good,
         "HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\nno",
         ST_HTTP_BAD_RESPONSE, "the proxy refused the tunnel"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        test_server server({{{doc_reply}}}, r.files);
        connect_proxy proxy(r.proxy_answer);
        std::snprintf(http_proxy, sizeof http_proxy, "127.0.0.1:%d",
                      proxy.port());
        std::string host = "localhost:" + std::to_string(server.port());
        std::string url = "https://" + host + "/doc";
        fetch_probe *p = nullptr;
        run([&] { p = &fetch(url); });
        http_proxy[0] = 0;
        EXPECT_EQ(p->stat.state, r.state);
        EXPECT_STREQ(p->stat.error_detail, r.reason);
        auto heard = proxy.requests();
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0], "CONNECT " + host + " HTTP/1.1\r\nHost: " + host +
                                "\r\nUser-Agent: test-agent\r\n\r\n");
        auto got = server.requests();
        if (r.state == ST_OK) {
            EXPECT_EQ(cached_text(url), "secret");
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].bytes.rfind(
                          "GET /doc HTTP/1.1\r\nHost: " + host + "\r\n", 0),
                      0u)
                << got[0].bytes;
            EXPECT_NE(got[0].bytes.find("\r\nConnection: Keep-Alive\r\n"),
                      std::string::npos);
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(cached_text(url), "(none)");
        }
        conn_abort_all();
        cache_shrink(true);
    }
}
