// tests/support/net_harness.cpp: the scripted server, the throwaway
// certificate authority and the loop runner.
#include "support/net_harness.h"

#include "core/select.h"
#include "net/auth.h"
#include "net/cache.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

// Plays the far side of the network for client tests: scripted HTTP servers, plain or TLS, and
// proxies run in threads on loopback while the client's event loop runs on the calling thread
// under a watchdog. A server or proxy thread takes one connection at a time, polls with short
// timeouts so that it notices its stop flag, and shares its request log under a mutex.
// Certificates are made in a temporary directory with the openssl command and library. The
// net_test methods save the options, start fetches from inside the loop, and afterwards drop
// connections and caches before the base fixture compares memory.
int
listen_on_loopback(int *port, bool ipv6)
{
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port stays 0 and bind picks a free one.
    sockaddr_storage ss = {};
    socklen_t len;
    if (ipv6) {
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_addr = in6addr_loopback;
        len = sizeof *sin6;
    } else {
        auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *sin;
    }
    auto *sa = reinterpret_cast<sockaddr *>(&ss);
    // The first failing step ends the chain. getsockname overwrites the address with the bound
    // one, which is where the port number comes from.
    if (fd < 0 || bind(fd, sa, len) || listen(fd, 16) ||
        getsockname(fd, sa, &len)) {
        // errno is read before close, which may change it.
        ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                       : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    return fd;
}

// Binds to ::1 instead of just creating a socket, because a system can support the address family
// and still have no IPv6 loopback address.
bool
ipv6_loopback_available()
{
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 sin6 = {};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&sin6), sizeof sin6) == 0;
    close(fd);
    return ok;
}

test_server::test_server(std::vector<server_reply> replies,
                         const tls_server_files *tls, bool ipv6)
    : replies_(std::move(replies)), ipv6_(ipv6)
{
    if (tls) {
        SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx ||
            SSL_CTX_use_certificate_chain_file(ctx, tls->cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, tls->key.c_str(),
                                        SSL_FILETYPE_PEM) != 1) {
            ADD_FAILURE() << "cannot set up the TLS server";
            if (ctx)
                SSL_CTX_free(ctx);
            return;
        }
        if (tls->max_version) {
            // An old server: the library refuses old versions unless its
            // security level allows them.
            SSL_CTX_set_security_level(ctx, 0);
            SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
            // The minimum is lowered as well, since a max_version below the usual minimum would
            // leave no version to negotiate.
            SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
            SSL_CTX_set_max_proto_version(ctx, tls->max_version);
        }
        tls_ctx_ = ctx;
    }
    listen_fd_ = listen_on_loopback(&port_, ipv6);
    if (listen_fd_ < 0)
        return;
    // Started last: the thread reads the listening socket, the TLS context and the replies, which
    // must be set by then.
    thread_ = std::thread([this] { run(); });
}

// The flag comes first, then the shutdowns wake a thread blocked on either socket. The listening
// socket is closed only after the join, so its number cannot be reused while run() still polls it,
// and the TLS context goes last because serve() creates sessions from it.
test_server::~test_server()
{
    stop_ = true;
    if (listen_fd_ >= 0)
        shutdown(listen_fd_, SHUT_RDWR);
    int fd = current_.load();
    if (fd >= 0)
        shutdown(fd, SHUT_RDWR);
    if (thread_.joinable())
        thread_.join();
    if (listen_fd_ >= 0)
        close(listen_fd_);
    if (tls_ctx_)
        SSL_CTX_free(static_cast<SSL_CTX *>(tls_ctx_));
}

std::string
test_server::base() const
{
    return std::string(tls_ctx_ ? "https" : "http") +
           (ipv6_ ? "://[::1]:" : "://127.0.0.1:") + std::to_string(port_);
}

std::vector<server_request>
test_server::requests()
{
    // The copy is made under the lock, so a test can look through it while the thread goes on
    // appending.
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
}

int
test_server::accepted()
{
    std::lock_guard<std::mutex> g(lock_);
    return accepted_;
}

int
test_server::closed()
{
    std::lock_guard<std::mutex> g(lock_);
    return closed_;
}

void
test_server::run()
{
    // The number tells connections apart in the request log; requests on one connection share it.
    // Turns without a connection use up numbers too, so they rise but need not be consecutive.
    for (int number = 1; !stop_; number++) {
        pollfd p = {listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        {
            std::lock_guard<std::mutex> g(lock_);
            accepted_++;
        }
        // Published so that the destructor can shut down the connection being served and end a
        // blocking read.
        current_ = fd;
        serve(fd, number);
        current_ = -1;
        close(fd);
        // Counted after the close, so a test that sees the new count knows the server has let go
        // of the socket.
        std::lock_guard<std::mutex> g(lock_);
        closed_++;
    }
}

namespace {

// Reads and writes through TLS when there is a session.
struct server_io {
    int fd;
    SSL *ssl;
    // Both calls return zero or less at the end of the stream and on errors, so callers need only
    // that one test.
    long read(char *buf, int n)
    {
        return ssl ? SSL_read(ssl, buf, n) : ::read(fd, buf, n);
    }
    bool write(const std::string &s)
    {
        std::size_t done = 0;
        while (done < s.size()) {
            // Either call may take fewer bytes than offered, hence the loop. On the plain path
            // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that
            // would end the test program.
            long n = ssl ? SSL_write(ssl, s.data() + done,
                                     static_cast<int>(s.size() - done))
                         : ::send(fd, s.data() + done, s.size() - done,
                                  MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
};

// The header and, after a Content-Length, the body of one request; false
// when the peer closed first.
bool
read_request(server_io &io, std::string &pending, std::string &request)
{
    // Bytes beyond one request stay in `pending` for the next call, so requests sent back to back
    // are split correctly.
    for (;;) {
        std::size_t end = pending.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::size_t body = 0;
            std::size_t at = pending.find("\r\nContent-Length: ");
            // A match past the blank line belongs to the body and is ignored. The 18 skips the
            // searched text itself, from its CRLF to the space after the colon.
            if (at != std::string::npos && at < end)
                body = std::strtoul(pending.c_str() + at + 18, nullptr, 10);
            // With the blank line at 60 and a length of 5, 69 bytes are needed; if 80 have
            // arrived, 11 remain for the next request.
            if (pending.size() >= end + 4 + body) {
                request = pending.substr(0, end + 4 + body);
                pending.erase(0, end + 4 + body);
                return true;
            }
        }
        char buf[4096];
        long n = io.read(buf, sizeof buf);
        if (n <= 0)
            return false;
        pending.append(buf, static_cast<std::size_t>(n));
    }
}

} // namespace

void
test_server::serve(int fd, int number)
{
    SSL *ssl = nullptr;
    if (tls_ctx_) {
        ssl = SSL_new(static_cast<SSL_CTX *>(tls_ctx_));
        SSL_set_fd(ssl, fd);
        // A failed handshake logs no request and uses up no reply. The error queue belongs to the
        // thread, so it is cleared before the next connection's TLS calls.
        if (SSL_accept(ssl) != 1) {
            ERR_clear_error();
            SSL_free(ssl);
            return;
        }
    }
    server_io io{fd, ssl};
    std::string pending;
    std::string request;
    while (!stop_ && read_request(io, pending, request)) {
        server_reply reply;
        bool have = false;
        {
            std::lock_guard<std::mutex> g(lock_);
            requests_.push_back({request, number});
            // The position in the script is shared by all connections: if the first reply closes
            // its connection, the next connection gets the second reply. A request after the last
            // reply is logged, then the connection is closed without an answer.
            if (next_reply_ < replies_.size()) {
                reply = replies_[next_reply_++];
                have = true;
            }
        }
        if (!have)
            break;
        bool ok = true;
        for (std::size_t i = 0; ok && i < reply.parts.size(); i++) {
            // The pause makes it likely that the client reads the parts separately. Three parts
            // take about 40 ms, as there is no wait before the first.
            if (i && !reply.together)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ok = io.write(reply.parts[i]);
        }
        // Ends the TLS stream but keeps the TCP connection open, discarding raw bytes until the
        // client closes it, so the client has to act on the TLS close alone.
        if (ok && ssl && reply.close_notify) {
            SSL_shutdown(ssl);
            char buf[4096];
            while (!stop_) {
                pollfd p = {fd, POLLIN, 0};
                if (poll(&p, 1, 50) > 0 && ::read(fd, buf, sizeof buf) <= 0)
                    break;
            }
            break;
        }
        if (!ok || reply.close)
            break;
    }
    // SSL_free leaves the descriptor open, because SSL_set_fd does not hand over ownership; run()
    // closes it.
    if (ssl) {
        ERR_clear_error();
        SSL_free(ssl);
    }
}

namespace {

// True only when the command exits with status 0. Its output is dropped, so a failure shows only
// in the result.
bool
sh(const std::string &command)
{
    std::string quiet = command + " >/dev/null 2>&1";
    return std::system(quiet.c_str()) == 0;
}

// A key and a certificate for `cn` with the given subjectAltName, signed by
// the CA files ca.pem/ca.key of `prefix` in dir.
bool
make_leaf(const std::string &dir, const std::string &ca,
          const std::string &name, const std::string &san)
{
    std::ofstream ext(dir + "/" + name + ".ext");
    ext << "subjectAltName=" << san << "\n"
        << "basicConstraints=CA:FALSE\n"
        << "keyUsage=digitalSignature\n"
        << "extendedKeyUsage=serverAuth\n";
    // Closed here so that the buffered text is on disk before openssl reads it through -extfile.
    ext.close();
    std::string d = dir + "/";
    // The first command makes the key and the signing request, the second signs it with the CA.
    // The subject is just the file name; the host names come from the extension file.
    return sh("openssl req -new -newkey ec -pkeyopt "
              "ec_paramgen_curve:prime256v1 -nodes -subj /CN=" +
              name + " -keyout " + d + name + ".key -out " + d + name +
              ".csr") &&
           sh("openssl x509 -req -in " + d + name + ".csr -CA " + d + ca +
              ".pem -CAkey " + d + ca + ".key -CAcreateserial -days 2 " +
              "-extfile " + d + name + ".ext -out " + d + name + ".pem");
}

bool
make_ca(const std::string &dir, const std::string &name)
{
    std::string d = dir + "/";
    // The CA flag and the keyCertSign usage are what let a verifier accept this certificate as an
    // issuer. The leaf makers find the .pem and .key files again through the same `name`.
    return sh("openssl req -x509 -newkey ec -pkeyopt "
              "ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" +
              name +
              " -addext basicConstraints=critical,CA:TRUE -addext "
              "keyUsage=critical,keyCertSign,cRLSign -keyout " +
              d + name + ".key -out " + d + name + ".pem");
}

} // namespace

// A leaf for localhost and 127.0.0.1 signed by `ca`, valid from `from_s`
// to `to_s` seconds from now: the openssl command of the system cannot
// date a certificate in the past.
static bool
make_dated_leaf(const std::string &dir, const std::string &ca,
                const std::string &name, long from_s, long to_s)
{
    std::string d = dir + "/";
    FILE *f = std::fopen((d + ca + ".pem").c_str(), "r");
    X509 *ca_cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f)
        std::fclose(f);
    f = std::fopen((d + ca + ".key").c_str(), "r");
    EVP_PKEY *ca_key =
        f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f)
        std::fclose(f);
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *x = X509_new();
    bool ok = ca_cert && ca_key && key && x;
    if (ok) {
        // The field counts from zero: 2 means X.509 version 3, which extensions require.
        X509_set_version(x, 2);
        // Keeps the serials of one CA's dated leaves apart: a start two days back gives 1000 - 48
        // = 952, a start one day ahead gives 1024.
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1000 + from_s / 3600);
        X509_gmtime_adj(X509_getm_notBefore(x), from_s);
        X509_gmtime_adj(X509_getm_notAfter(x), to_s);
        X509_set_pubkey(x, key);
        X509_NAME_add_entry_by_txt(
            X509_get_subject_name(x), "CN", MBSTRING_ASC,
            reinterpret_cast<const unsigned char *>(name.c_str()), -1, -1, 0);
        // The issuer must equal the CA's subject, or a verifier could not link the leaf to it.
        X509_set_issuer_name(x, X509_get_subject_name(ca_cert));
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, ca_cert, x, nullptr, nullptr, 0);
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(
            nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
        // Signing comes after every other field is set, because the signature covers them all.
        // X509_add_ext stores a copy, so the extension is still freed here.
        ok = ext && X509_add_ext(x, ext, -1) == 1 &&
             X509_sign(x, ca_key, EVP_sha256()) > 0;
        if (ext)
            X509_EXTENSION_free(ext);
    }
    if (ok) {
        FILE *out = std::fopen((d + name + ".pem").c_str(), "w");
        FILE *out_key = std::fopen((d + name + ".key").c_str(), "w");
        ok = out && out_key && PEM_write_X509(out, x) == 1 &&
             PEM_write_PrivateKey(out_key, key, nullptr, nullptr, 0, nullptr,
                                  nullptr) == 1;
        if (out)
            std::fclose(out);
        if (out_key)
            std::fclose(out_key);
    }
    // These functions accept null, so a run that failed at an early step can come through here
    // too.
    X509_free(x);
    EVP_PKEY_free(key);
    EVP_PKEY_free(ca_key);
    X509_free(ca_cert);
    return ok;
}

// A leaf for localhost and 127.0.0.1 signed by its own key.
static bool
make_self_signed(const std::string &dir, const std::string &name)
{
    std::string d = dir + "/";
    // Names and dates suit a loopback server, which leaves the missing trusted issuer as the
    // reason for a client to refuse it.
    return sh("openssl req -x509 -newkey ec -pkeyopt "
              "ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" +
              name +
              " -addext basicConstraints=CA:FALSE -addext "
              "subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
              d + name + ".key -out " + d + name + ".pem");
}

test_pki::test_pki()
{
    char tmpl[] = "/tmp/zemta-test-pki-XXXXXX";
    if (!mkdtemp(tmpl))
        return;
    dir = tmpl;
    // The CAs come first because the leaves are signed with "ca". The chain stops at the first
    // failure, so `ok` means that every file was made. Nothing is signed by "other-ca": a client
    // that trusts only that one must refuse even the good leaf.
    ok = make_ca(dir, "ca") && make_ca(dir, "other-ca") &&
         make_leaf(dir, "ca", "good", "DNS:localhost,IP:127.0.0.1") &&
         make_leaf(dir, "ca", "wrong", "DNS:wrong.example") &&
         make_dated_leaf(dir, "ca", "expired", -2 * 86400, -86400) &&
         make_dated_leaf(dir, "ca", "future", 86400, 2 * 86400) &&
         make_self_signed(dir, "self");
    ca = dir + "/ca.pem";
    other_ca = dir + "/other-ca.pem";
    good = {dir + "/good.pem", dir + "/good.key"};
    wrong_host = {dir + "/wrong.pem", dir + "/wrong.key"};
    expired = {dir + "/expired.pem", dir + "/expired.key"};
    not_yet_valid = {dir + "/future.pem", dir + "/future.key"};
    self_signed = {dir + "/self.pem", dir + "/self.key"};
}

test_pki::~test_pki()
{
    // Only a path with the prefix used by the constructor is removed, so rm -rf does not run on an
    // empty `dir` when mkdtemp failed.
    if (dir.rfind("/tmp/zemta-test-pki-", 0) == 0)
        sh("rm -rf '" + dir + "'");
}

namespace {

// State of the current run, kept in globals because the timer callbacks are plain functions. Only
// one run can be active at a time. A timer id of -1 means that no such timer is pending.
const std::function<bool()> *loop_done;
int loop_poll_timer = -1;
int loop_watchdog = -1;
bool loop_succeeded;

// Kills both timers as well as ending the loop: one left over could fire in a later run, when
// `loop_done` is null or points to another test's condition.
void
loop_stop()
{
    if (loop_poll_timer >= 0)
        timer_kill(loop_poll_timer);
    if (loop_watchdog >= 0)
        timer_kill(loop_watchdog);
    loop_poll_timer = loop_watchdog = -1;
    loop_terminate = true;
}

void
loop_poll(void *)
{
    // This timer has just fired, so its id is forgotten before loop_stop() could try to kill it.
    loop_poll_timer = -1;
    if ((*loop_done)()) {
        loop_succeeded = true;
        loop_stop();
        return;
    }
    // A timer fires once, so it is set again for as long as the condition is false.
    loop_poll_timer = timer_add(1, loop_poll, nullptr);
}

void
loop_watchdog_fired(void *)
{
    // Already fired, like the poll timer above. `loop_succeeded` stays false, so run_loop_until()
    // reports the failure too.
    loop_watchdog = -1;
    ADD_FAILURE() << "the event loop did not reach its goal in time";
    loop_stop();
}

} // namespace

bool
run_loop_until(const std::function<void()> &start,
               const std::function<bool()> &done, int watchdog_ms)
{
    // Static so that the lambda below, which captures nothing, can reach them.
    static const std::function<void()> *loop_start;
    static int watchdog_time;
    loop_start = &start;
    loop_done = &done;
    watchdog_time = watchdog_ms;
    loop_succeeded = false;
    loop_terminate = false;
    event_loop_run(
        [](void *) {
            // Set before `start` is called, so the time limit also covers the work that `start`
            // sets off.
            loop_watchdog =
                timer_add(watchdog_time, loop_watchdog_fired, nullptr);
            (*loop_start)();
            // Called directly the first time: a goal already met by `start` ends the run without
            // waiting for a timer.
            loop_poll(nullptr);
        },
        nullptr);
    loop_terminate = false;
    loop_done = nullptr;
    return loop_succeeded;
}

std::string
entry_text(cache_entry_rec *e)
{
    std::string s;
    // Joins the fragments in list order by their stored lengths, so zero bytes are kept. Offsets
    // are not looked at, so a gap between two fragments does not show in the text.
    for (fragment *f : list_range<fragment>(&e->fragments))
        s.append(reinterpret_cast<const char *>(fragment_data(f)),
                 static_cast<std::size_t>(f->length));
    return s;
}

std::string
cached_text(const std::string &url)
{
    cache_entry_rec *e = nullptr;
    // The marker lets a test tell a missing entry from one with no data, which gives an empty
    // string.
    if (cache_lookup(reinterpret_cast<const unsigned char *>(url.c_str()), &e))
        return "(none)";
    return entry_text(e);
}

#include "config/default.h"
#include "net/dns.h"
#include "net/http.h"
#include "net/tls.h"

struct net_test::saved_options {
    char user_agent_[OPTION_STRING_SIZE];
    char fake_referer_[OPTION_STRING_SIZE];
    char http_proxy_[OPTION_STRING_SIZE];
    http_bugs_rec http_bugs_;
    int numbers[6];
};

// Entry i is saved in numbers[i]. Adding an option means changing both array sizes and the loops
// in SetUp and TearDown.
static int *const saved_numbers[6] = {
    &http_referer,    &retries,
    &receive_timeout, &unrestartable_receive_timeout,
    &async_dns,       &max_connections_to_host};

void
net_test::SetUp()
{
    // The base comes first, so the starting memory total is taken before the test does anything.
    leak_checked::SetUp();
    saved_ = new saved_options;
    std::memcpy(saved_->user_agent_, user_agent, sizeof user_agent);
    std::memcpy(saved_->fake_referer_, fake_referer, sizeof fake_referer);
    std::memcpy(saved_->http_proxy_, http_proxy, sizeof http_proxy);
    saved_->http_bugs_ = http_bugs;
    for (int i = 0; i < 6; i++)
        saved_->numbers[i] = *saved_numbers[i];
    // Set after the saving, so that requests carry a known agent string and TearDown can bring the
    // old one back.
    std::strcpy(user_agent, "test-agent");
}

void
net_test::TearDown()
{
    // Connections are aborted and deferred calls run first; only then can the connection count be
    // expected to be zero and the caches be emptied.
    conn_abort_all();
    run_deferred_calls();
    EXPECT_EQ(scheduler_info(INFO_COUNT), 0);
    dns_release();
    dns_cache_shrink(true);
    cache_shrink(true);
    http_release();
    auth_release();
    // A login a test gave a proxy goes with the test.
    wipe_proxy_logins();
    tls_context_free();
    dns_resolver_test_hook(nullptr);
    std::memcpy(user_agent, saved_->user_agent_, sizeof user_agent);
    std::memcpy(fake_referer, saved_->fake_referer_, sizeof fake_referer);
    std::memcpy(http_proxy, saved_->http_proxy_, sizeof http_proxy);
    http_bugs = saved_->http_bugs_;
    for (int i = 0; i < 6; i++)
        *saved_numbers[i] = saved_->numbers[i];
    delete saved_;
    // Last, because it compares the memory total with the start: whatever the releases above had
    // not yet freed would count as a leak.
    leak_checked::TearDown();
}

fetch_probe &
net_test::fetch(const std::string &url, int cache_mode,
                const unsigned char *referrer)
{
    // The loader gets a pointer to this element's `stat`, and the callback one to the element
    // itself, so `probes` must not move its elements as it grows.
    fetch_probe &p = probes.emplace_back();
    p.stat.end_fn = [](load_status *s, void *data) {
        static_cast<fetch_probe *>(data)->states.push_back(s->state);
    };
    p.stat.end_data = &p;
    // Keeps a copy of the URL in the fixture, so that its bytes outlive the caller's string.
    const std::string &u = urls_.emplace_back(url);
    EXPECT_EQ(fetch_url(reinterpret_cast<const unsigned char *>(u.c_str()),
                        referrer, &p.stat, 0, cache_mode),
              0);
    return p;
}

bool
net_test::run(const std::function<void()> &start)
{
    return run_loop_until(start, [this] {
        // Waits for every probe of the test, those of earlier runs included. With no probes the
        // run succeeds at once.
        for (const fetch_probe &p : probes)
            if (!p.done())
                return false;
        return true;
    });
}

bool
net_test::run_in_turn(const std::vector<std::string> &urls)
{
    std::size_t next = 0;
    // The list must not be empty, as the first URL is taken unchecked. With two URLs, `start`
    // fetches the first, the poll that finds it done fetches the second, and the poll that finds
    // that one done ends the run.
    return run_loop_until([&] { fetch(urls[next++]); },
                          [&] {
                              if (!probes.back().done())
                                  return false;
                              if (next == urls.size())
                                  return true;
                              fetch(urls[next++]);
                              return false;
                          });
}

void
fetch_with_each_allocation_failing(const std::string &url)
{
    // Static because the lambdas handed to the loop and the loader capture nothing.
    static const std::string *target;
    static load_status stat;
    target = &url;
    int runs = 0;
    for_each_allocation_failure(
        [] {
            stat = {};
            stat.end_fn = [](load_status *s, void *) {
                // A negative state is a final one, success included, so the loop ends on either
                // outcome.
                if (s->state < 0)
                    loop_terminate = true;
            };
            loop_terminate = false;
            event_loop_run(
                [](void *) {
                    auto u = reinterpret_cast<const unsigned char *>(
                        target->c_str());
                    // When the fetch is refused at once and no final state is set, nothing else
                    // would end the loop.
                    if (fetch_url(u, nullptr, &stat, 0, 0) && stat.state >= 0)
                        loop_terminate = true;
                },
                nullptr);
            loop_terminate = false;
            // Everything the fetch left behind is dropped, so each run starts cold and the memory
            // total can return to its starting value.
            conn_abort_all();
            run_deferred_calls();
            dns_release();
            dns_cache_shrink(true);
            cache_shrink(true);
            http_release();
            auth_release();
        },
        [&runs] {
            // Only the first run has all the memory it asks for.
            if (runs++ == 0) {
                EXPECT_EQ(stat.state, ST_OK);
            }
            EXPECT_LT(stat.state, 0);
        });
}

std::string
zlib_coded(const std::string &text, int window_bits)
{
    z_stream z = {};
    // The window bits also choose the wrapper: 15 gives a zlib stream, 31 gzip and -15 raw
    // deflate.
    deflateInit2(&z, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    // Room for the whole result, because deflate is called just once with Z_FINISH. The string is
    // then cut to the bytes really written.
    std::string out(deflateBound(&z, text.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The head of a request on `client`, read a byte at a time so that
// nothing after it is taken.
std::string
http_page(const std::string &body, const std::string &type)
{
    // The length is counted in bytes from the body ("hi" gives 2), so the client can find the end
    // without the connection closing.
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

static std::string
read_head(int client, const std::atomic<bool> &stop)
{
    std::string head;
    char c;
    // If the peer closes or the proxy is stopped first, the part read so far is returned.
    // Single-byte reads leave what follows a CONNECT head in the socket for relay().
    while (!stop && head.find("\r\n\r\n") == std::string::npos) {
        pollfd q = {client, POLLIN, 0};
        if (poll(&q, 1, 20) <= 0)
            continue;
        if (::read(client, &c, 1) != 1)
            break;
        head += c;
    }
    return head;
}

// Derived destructors call stop() themselves, since the thread uses their serve() and members.
// This second call then finds nothing left to join or close.
loopback_proxy::~loopback_proxy() { stop(); }

void
loopback_proxy::start()
{
    // Derived constructors call this as their last step, because the thread may call their serve()
    // right away.
    listen_fd_ = listen_on_loopback(&port_);
    if (listen_fd_ >= 0)
        thread_ = std::thread([this] { run(); });
}

void
loopback_proxy::stop()
{
    // There is no shutdown here: the thread sees the flag at its next poll timeout, within about
    // 20 ms when idle. The socket is closed only once the thread is gone.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listen_fd_ >= 0)
        close(listen_fd_);
    listen_fd_ = -1;
}

std::string
loopback_proxy::address() const
{
    return "127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string>
loopback_proxy::requests()
{
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
}

void
loopback_proxy::run()
{
    while (!stop_) {
        pollfd p = {listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        int client = accept(listen_fd_, nullptr, nullptr);
        if (client < 0)
            continue;
        std::string head = read_head(client, stop_);
        {
            std::lock_guard<std::mutex> g(lock_);
            // Logged before the answer is sent, so a client that has its reply can already find
            // the request here.
            requests_.push_back(head);
        }
        serve(client, head);
        close(client);
    }
}

void
loopback_proxy::relay(int client, int port)
{
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(server, reinterpret_cast<sockaddr *>(&sa), sizeof sa)) {
        close(server);
        return;
    }
    char buf[16384];
    while (!stop_) {
        pollfd q[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (poll(q, 2, 20) <= 0)
            continue;
        bool done = false;
        for (int i = 0; i < 2 && !done; i++) {
            // Hang-ups and errors are read as well, since the read then returns zero or less and
            // ends the relay.
            if (!(q[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = ::read(q[i].fd, buf, sizeof buf);
            int to = i ? client : server;
            // Index 0 carries client to server, index 1 the other way. The end of either side, or
            // a short send, ends both directions.
            done = n <= 0 || send(to, buf, static_cast<std::size_t>(n),
                                  MSG_NOSIGNAL) != n;
        }
        if (done)
            break;
    }
    close(server);
}

connect_proxy::connect_proxy(std::string answer) : answer_(std::move(answer))
{
    start();
}

connect_proxy::~connect_proxy() { stop(); }

void
connect_proxy::serve(int client, const std::string &head)
{
    ssize_t unused = ::write(client, answer_.data(), answer_.size());
    (void)unused;
    std::size_t colon = head.find(':');
    // The scripted answer is sent whatever was asked; only one starting with "HTTP/1.1 200" opens
    // a tunnel. compare() is non-zero when the 12 characters differ.
    if (answer_.compare(0, 12, "HTTP/1.1 200") || colon == std::string::npos)
        return;
    // For "CONNECT localhost:4433 HTTP/1.1" the colon is at 17, and atoi reads 4433 and stops at
    // the space.
    relay(client, std::atoi(head.c_str() + colon + 1));
}

login_proxy::login_proxy(const std::string &login, std::string realm)
    : realm_(std::move(realm))
{
    // The allocator is the main thread's: the line is made here.
    unsigned char *code =
        auth_base64(as_bytes(login.c_str()), static_cast<int>(login.size()));
    // The line breaks on both sides make the search match a whole header line, not a longer value
    // that merely begins with the right login.
    expected_ = "\r\nProxy-Authorization: Basic " +
                std::string(code ? as_chars(code) : "") + "\r\n";
    if (code)
        mem_free(code);
    start();
}

login_proxy::~login_proxy() { stop(); }

void
login_proxy::serve(int client, const std::string &head)
{
    std::string answer;
    std::size_t space = head.find(' ');
    std::string target =
        head.substr(space + 1, head.find(' ', space + 1) - space - 1);
    bool connect = head.rfind("CONNECT ", 0) == 0;
    // The login is checked before the method, so a CONNECT without it also gets the 407 and no
    // tunnel.
    if (head.find(expected_) == std::string::npos) {
        std::string body = "proxy login needed";
        answer = "HTTP/1.1 407 Proxy Authentication Required\r\n"
                 "Proxy-Authenticate: Basic realm=\"" +
                 realm_ + "\"\r\nProxy-Connection: close\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body;
    } else if (connect) {
        answer = "HTTP/1.1 200 Connection established\r\n\r\n";
    } else {
        // A plain request is not passed on. The body repeats the target, which shows a test that
        // the page came through the proxy and which URL it was asked for.
        std::string body = "via proxy: " + target;
        answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                 "Proxy-Connection: close\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    ssize_t unused = ::write(client, answer.data(), answer.size());
    (void)unused;
    // The last colon is used, so the port is also found after a bracketed IPv6 host: "[::1]:443"
    // gives 443.
    if (connect && answer.rfind("HTTP/1.1 200", 0) == 0)
        relay(client, std::atoi(target.c_str() + target.rfind(':') + 1));
}
