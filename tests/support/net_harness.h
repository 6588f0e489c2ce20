// tests/support/net_harness.h: what the network tests need: a scripted
// HTTP(S) server on 127.0.0.1 in its own thread, a throwaway certificate
// authority made with the openssl command, and a way to run the event
// loop until a condition holds.
//
// The server thread uses the system allocator only (std::string, OpenSSL);
// everything it records is read through its methods, under its lock.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What the server does after it has read one request: it sends `parts`
// (one write each, a moment apart, so that the client reads them
// separately), then waits for the next request on the same connection,
// or closes it when `close` is set. A reply without parts and without
// `close` is a server that never answers. With `close_notify` a TLS server
// ends its session right after the last part but keeps the TCP connection
// open until the peer closes it. With `together` the parts follow one
// another without the pause (a TLS server still writes each as records
// of its own).
struct server_reply {
    std::vector<std::string> parts;
    bool close = false;
    bool close_notify = false;
    bool together = false;
};

// One request as the server read it, and the number of the connection it
// came on (1 for the first accepted).
struct server_request {
    std::string bytes;
    int connection;
};

// A 200 answer with a Content-Length carrying body as `type`.
std::string http_page(const std::string &body,
                      const std::string &type = "text/html");

// Files of a TLS server: certificate chain and key, and the newest
// protocol version it speaks (0: the library's newest).
struct tls_server_files {
    std::string cert;
    std::string key;
    int max_version = 0;
};

class test_server {
  public:
    // Serves the replies in order over all connections; once they are used
    // up, every further request is read and its connection closed.
    // With `ipv6` it listens on ::1 instead of 127.0.0.1.
    explicit test_server(std::vector<server_reply> replies,
                         const tls_server_files *tls = nullptr,
                         bool ipv6 = false);
    ~test_server();
    test_server(const test_server &) = delete;
    test_server &operator=(const test_server &) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT" (or https, or "[::1]"), without a trailing
    // slash.
    std::string base() const;
    std::vector<server_request> requests();
    int accepted();
    // Connections the server has closed, or that its peer closed.
    int closed();

  private:
    void run();
    void serve(int fd, int number);

    std::vector<server_reply> replies_;
    std::size_t next_reply_ = 0;
    std::vector<server_request> requests_;
    int accepted_ = 0;
    int closed_ = 0;
    std::mutex lock_;
    std::atomic<bool> stop_{false};
    std::atomic<int> current_{-1};
    int listen_fd_ = -1;
    int port_ = 0;
    bool ipv6_ = false;
    void *tls_ctx_ = nullptr;
    std::thread thread_;
};

// What the test proxies share: a socket on 127.0.0.1 at a port the system
// chose and a thread that takes one connection at a time, reads its
// request head, records it and hands it to `serve`. A derived class calls
// start() at the end of its constructor and stop() first in its
// destructor, so that `serve` never runs on a half-made or half-gone
// object.
class loopback_proxy {
  public:
    virtual ~loopback_proxy();
    loopback_proxy(const loopback_proxy &) = delete;
    loopback_proxy &operator=(const loopback_proxy &) = delete;

    int port() const { return port_; }
    // "127.0.0.1:PORT".
    std::string address() const;
    std::vector<std::string> requests();

  protected:
    loopback_proxy() = default;
    void start();
    void stop();
    // Answers the request of `head` on `client`, which is closed after.
    virtual void serve(int client, const std::string &head) = 0;
    // Relays bytes between client and the server at 127.0.0.1:port until
    // either side closes or the proxy stops.
    void relay(int client, int port);

    std::atomic<bool> stop_{false};

  private:
    void run();

    std::vector<std::string> requests_;
    std::mutex lock_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// An HTTP proxy that serves CONNECT only, in its own thread: it records
// each request head, answers with `answer` ("HTTP/1.1 200 ..." opens the
// tunnel to 127.0.0.1 at the port the request names, and then bytes are
// relayed both ways until either side closes), one connection at a time.
class connect_proxy : public loopback_proxy {
  public:
    explicit connect_proxy(
        std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n");
    ~connect_proxy() override;

  private:
    void serve(int client, const std::string &head) override;

    std::string answer_;
};

// An HTTP proxy that asks for a Basic login, in its own thread, one
// connection at a time, each closed after its answer. It records each
// request head. A request without "Proxy-Authorization: Basic" and the
// base64 of `login` ("user:password") gets a 407 that challenges for
// `realm`; with it, a CONNECT opens a tunnel to 127.0.0.1 at the port it
// names (as connect_proxy does), and any other request gets a page
// "via proxy: " followed by the target of its request line.
class login_proxy : public loopback_proxy {
  public:
    login_proxy(const std::string &login, std::string realm);
    ~login_proxy() override;

  private:
    void serve(int client, const std::string &head) override;

    std::string expected_; // The whole Proxy-Authorization line.
    std::string realm_;
};

// A socket listening on 127.0.0.1 (or ::1) at a port the system chose,
// which goes to *port; -1 (and a test failure) when there is none.
int listen_on_loopback(int *port, bool ipv6 = false);

// Whether this machine has ::1 to listen on and connect to; the tests of
// IPv6 skip without it.
bool ipv6_loopback_available();

// A certificate authority and certificates made for this run in a
// temporary directory (removed by the destructor): `ca` signed `good`
// (for localhost and 127.0.0.1), `wrong_host` (for wrong.example only),
// `expired` (ended yesterday) and `not_yet_valid` (starts tomorrow), both
// for localhost and 127.0.0.1; `self_signed` is that too, signed by its own
// key; `other_ca` signed nothing used here.
struct test_pki {
    std::string dir;
    std::string ca;
    std::string other_ca;
    tls_server_files good;
    tls_server_files wrong_host;
    tls_server_files expired;
    tls_server_files not_yet_valid;
    tls_server_files self_signed;
    bool ok = false;
    test_pki();
    ~test_pki();
};

// Runs the event loop: `start` from inside the loop, then until `done`
// holds (checked every millisecond) or the watchdog fires, which fails the
// test. Returns whether `done` held.
bool run_loop_until(const std::function<void()> &start,
                    const std::function<bool()> &done, int watchdog_ms = 20000);

// `text` as zlib's deflate codes it: window bits 15 make a zlib stream,
// -15 bare deflate data, 31 gzip.
std::string zlib_coded(const std::string &text, int window_bits);

struct cache_entry_rec;

// The whole text the entry holds, fragment after fragment.
std::string entry_text(cache_entry_rec *e);
// The whole text held by the cache entry for url, or "(none)".
std::string cached_text(const std::string &url);

#include "net/sched.h"
#include "support/leak_check.h"

#include <deque>

// A requester that remembers every state its end_fn saw.
struct fetch_probe {
    load_status stat{};
    std::vector<int> states;
    bool done() const { return stat.state < 0; }
};

// The fixture of the protocol tests: options saved and restored, fixed
// User-Agent, and everything the transport keeps (idle sockets, lookups,
// caches, the TLS context, the blacklist) released at the end.
class net_test : public leak_checked {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts a fetch (inside the loop); the probe lives until the test ends.
    fetch_probe &fetch(const std::string &url, int cache_mode = 0,
                       const unsigned char *referrer = nullptr);
    // Runs the loop until every probe started so far is done.
    bool run(const std::function<void()> &start);
    // Fetches the URLs one at a time, each once the one before is done, and
    // runs the loop until the last is done.
    bool run_in_turn(const std::vector<std::string> &urls);

    std::deque<fetch_probe> probes;

  private:
    std::deque<std::string> urls_;
    struct saved_options;
    saved_options *saved_ = nullptr;
};

// Fetches url once with all the memory it asks for, which must succeed,
// then once per allocation that run made, with that one failing: each run
// must end with an error state and give back all its memory. The loop ends
// from the requester's end_fn, so the runner itself allocates nothing.
void fetch_with_each_allocation_failing(const std::string &url);
