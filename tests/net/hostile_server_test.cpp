// Servers that misbehave, and what the program makes of them: zemta
// -source and -dump run as a user runs them against a server of the
// test's own on 127.0.0.1 (and the scripted FTP server of the FTP tests). Each
// run must end by itself, with the state said on standard error and the exit
// code that goes with it, and hold a bounded amount of memory on the way,
// whatever the server does.
#include "support/ftp_servers.h"
#include "support/leak_check.h"
#include "support/net_harness.h"
#include "support/run_program.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A server whose every connection is handed to the test's `act` once its
// request has been read. `act` writes, waits, resets or holds as it likes
// and returns whether to read another request on the same connection;
// the server closes the connection afterwards. Each connection has a
// thread of its own, so a server that holds one connection still answers
// the next.
class hostile_server {
  public:
    using action =
        std::function<bool(hostile_server &, int fd, const std::string &)>;

    // `greeting`, when given, is sent as soon as a connection is accepted,
    // before any request; a server without an action then closes the
    // connection (a finger server's whole answer, say).
    explicit hostile_server(action act, std::string greeting = "")
        : act_(std::move(act)), greeting_(std::move(greeting))
    {
        listen_fd_ = listen_on_loopback(&port_);
        if (listen_fd_ < 0)
            return;
        accepter_ = std::thread([this] { accept_loop(); });
    }

    ~hostile_server()
    {
        stop_ = true;
        if (accepter_.joinable())
            accepter_.join();
        for (std::thread &t : workers_)
            t.join();
        if (listen_fd_ >= 0)
            close(listen_fd_);
    }

    hostile_server(const hostile_server &) = delete;
    hostile_server &operator=(const hostile_server &) = delete;

    std::string base() const
    {
        return "http://127.0.0.1:" + std::to_string(port_);
    }

    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> g(lock_);
        return requests_;
    }

    // Writes all of s; false once the peer has gone or the server stops.
    bool send_all(int fd, const std::string &s)
    {
        std::size_t done = 0;
        while (done < s.size() && !stop_) {
            pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            ssize_t n =
                ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return done == s.size();
    }

    // Waits ms milliseconds; false when the peer closed meanwhile or the
    // server stops.
    bool wait(int fd, int ms)
    {
        auto end =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                char c;
                if (recv(fd, &c, 1, MSG_PEEK) <= 0)
                    return false;
            }
        }
        return !stop_;
    }

    // Holds the connection open without a word until the peer closes.
    void hold(int fd)
    {
        while (wait(fd, 1000)) {
        }
    }

    // The next close sends a reset instead of an orderly end.
    static void reset_on_close(int fd)
    {
        linger l = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }

  private:
    void accept_loop()
    {
        while (!stop_) {
            pollfd p = {listen_fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // One request's header; false when the peer closed first.
    bool read_request(int fd, std::string &pending, std::string &request)
    {
        while (!stop_) {
            std::size_t end = pending.find("\r\n\r\n");
            if (end != std::string::npos) {
                request = pending.substr(0, end + 4);
                pending.erase(0, end + 4);
                return true;
            }
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            char buf[4096];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                return false;
            pending.append(buf, static_cast<std::size_t>(n));
        }
        return false;
    }

    void serve(int fd)
    {
        if (!greeting_.empty())
            send_all(fd, greeting_);
        if (!act_) {
            // An orderly end: what the peer sent is read first, or the
            // close would reset the connection.
            shutdown(fd, SHUT_WR);
            char buf[4096];
            while (!stop_) {
                pollfd p = {fd, POLLIN, 0};
                if (poll(&p, 1, 50) > 0 && read(fd, buf, sizeof buf) <= 0)
                    break;
            }
            close(fd);
            return;
        }
        std::string pending, request;
        while (read_request(fd, pending, request)) {
            {
                std::lock_guard<std::mutex> g(lock_);
                requests_.push_back(request);
            }
            if (!act_(*this, fd, request))
                break;
        }
        close(fd);
    }

    action act_;
    std::string greeting_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread accepter_;
    std::vector<std::thread> workers_; // Touched by the accepter only.
    std::mutex lock_;
    std::vector<std::string> requests_;
};

// Every answer the same, on a connection that then closes.
hostile_server::action
always(const std::string &reply)
{
    return [reply](hostile_server &s, int fd, const std::string &) {
        s.send_all(fd, reply);
        return false;
    };
}

// The path of a request line ("GET /a HTTP/1.1" gives "/a").
std::string
request_path(const std::string &request)
{
    std::size_t a = request.find(' ');
    std::size_t b = request.find(' ', a + 1);
    return a == std::string::npos || b == std::string::npos
               ? ""
               : request.substr(a + 1, b - a - 1);
}

// Far more than the program needs for any of these runs, and far less
// than what the servers send or would have it hold.
constexpr long MEMORY_BOUND_KB = 400 * 1024;

// A run that ended by itself, not by the watchdog of run_zemta.
void
expect_ended(const program_result &r)
{
    EXPECT_EQ(r.signal, 0) << "killed: the run did not end by itself";
    EXPECT_LT(r.max_rss_kb, MEMORY_BOUND_KB);
}

// Bytes the reader's terminal would take as control codes.
std::string
control_bytes_in(const std::string &text)
{
    std::string found;
    for (unsigned char c : text)
        if ((c < 32 && c != '\n') || c == 127)
            found += std::to_string(c) + " ";
    return found;
}

class hostile_server_test : public leak_checked {};

} // namespace

TEST_F(hostile_server_test, headers_that_do_not_end_are_refused)
{
    const std::string mib(1 << 20, 'a');
    struct row {
        const char *name;
        hostile_server::action act;
    };
    const row rows[] = {
        {"a header line of 1 MiB", always("HTTP/1.1 200 OK\r\nX-Long: " + mib +
                                          "\r\nContent-Length: 2\r\n\r\nok")},
        {"a status line of 1 MiB", always("HTTP/1.1 200 " + mib + "\r\n\r\n")},
        {"a header that never ends",
         [](hostile_server &s, int fd, const std::string &) {
             s.send_all(fd, "HTTP/1.1 200 OK\r\n");
             while (s.send_all(fd, std::string(4000, 'x') + ": y\r\n")) {
             }
             return false;
         }},
        {"a header that never ends, a byte at a time",
         [](hostile_server &s, int fd, const std::string &) {
             s.send_all(fd, "HTTP/1.1 200 OK\r\nX: ");
             while (s.send_all(fd, "z")) {
             }
             return false;
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        hostile_server server(r.act);
        for (const char *mode : {"-source", "-dump"}) {
            SCOPED_TRACE(mode);
            program_result p = run_zemta({mode, server.base() + "/"}, 60);
            EXPECT_EQ(p.out, "");
            EXPECT_EQ(p.err, "Bad HTTP response\n");
            EXPECT_EQ(p.exit_code, 1);
            expect_ended(p);
        }
        // A bad response is not asked for again.
        EXPECT_EQ(server.requests().size(), 2u);
    }
}

// A header that trickles without end, fast enough for every receive
// time-out: it is refused after a time of its own, long before the size
// limit (which takes this server almost a minute to reach), and not asked
// for again.
TEST_F(hostile_server_test, a_header_that_trickles_is_refused_in_time)
{
    std::atomic<long> sent{0};
    hostile_server server([&sent](hostile_server &s, int fd,
                                  const std::string &) {
        if (!s.send_all(fd, "HTTP/1.1 200 OK\r\n"))
            return false;
        const std::string line = "X-Slow: " + std::string(1014, 's') + "\r\n";
        while (s.send_all(fd, line) && s.wait(fd, 50))
            sent += static_cast<long>(line.size());
        return false;
    });
    program_result p = run_zemta({"-source", server.base() + "/"}, 90);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "Bad HTTP response\n");
    EXPECT_EQ(p.exit_code, 1);
    expect_ended(p);
    EXPECT_LT(sent.load(), 1048576 / 2);
    EXPECT_EQ(server.requests().size(), 1u);
}

// The header's time starts with its first byte: a server that thinks
// longer than that before it answers, here after an interim answer, is
// only held to the receive time-out.
TEST_F(hostile_server_test, a_server_may_think_before_its_header)
{
    hostile_server server([](hostile_server &s, int fd, const std::string &) {
        return s.send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n") &&
               s.wait(fd, 22000) &&
               s.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: "
                              "2\r\n\r\nok") &&
               false;
    });
    program_result p = run_zemta({"-source", server.base() + "/"}, 90);
    EXPECT_EQ(p.out, "ok");
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.exit_code, 0);
    expect_ended(p);
}

TEST_F(hostile_server_test, chunk_sizes_beyond_any_length_are_refused)
{
    for (const char *size :
         {"8000000000000000", "ffffffffffffffffffffffffffffffff",
          "7fffffffffffffff", "1000000000000000"}) {
        SCOPED_TRACE(size);
        hostile_server server(
            always(std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: "
                               "chunked\r\n\r\n5\r\nfirst\r\n") +
                   size + "\r\nmore"));
        program_result p = run_zemta({"-source", server.base() + "/"});
        EXPECT_EQ(p.out, "first");
        EXPECT_EQ(p.err, "Bad HTTP response\n");
        EXPECT_EQ(p.exit_code, 1);
        expect_ended(p);
    }
}

// A body without a length that goes on and on, over HTTP and finger: a
// dump holds the whole document to format it, so past the size limit it
// shows the beginning and says so; -source writes it all, holding nothing.
TEST_F(hostile_server_test, a_flood_is_cut_off_at_the_document_size_limit)
{
    std::string flood;
    for (int i = 0; flood.size() < 3u << 20; i++)
        flood += "line " + std::to_string(i) + "\n";
    hostile_server http(always("HTTP/1.0 200 OK\r\nContent-Type: "
                               "text/plain\r\n\r\n" +
                               flood));
    hostile_server finger(nullptr, flood);
    const std::string finger_url = "finger" + finger.base().substr(4) + "/";
    for (const std::string &url : {http.base() + "/", finger_url}) {
        SCOPED_TRACE(url);
        program_result p =
            run_zemta({"-max-document-size", "1M", "-dump", url}, 60);
        EXPECT_EQ(p.err, "Document larger than 1M (max-document-size): only "
                         "its beginning is shown\n");
        EXPECT_EQ(p.exit_code, 1);
        expect_ended(p);
        EXPECT_EQ(p.out.rfind("line 0\nline 1\n", 0), 0u);
        EXPECT_GE(p.out.size(), 1000000u);
        EXPECT_LT(p.out.size(), 2u << 20);

        p = run_zemta({"-max-document-size", "1M", "-source", url}, 60);
        EXPECT_TRUE(p.out == flood) << p.out.size();
        EXPECT_EQ(p.exit_code, 0) << p.err;
        expect_ended(p);
    }
}

// The server says how long the body is, sends less and closes: the
// document is incomplete, whatever the server says about the connection.
// Each retry resumes where the data ends; a server that never sends more
// uses up the retries.
TEST_F(hostile_server_test, a_body_shorter_than_its_length_is_an_error)
{
    for (const char *connection : {"", "Connection: close\r\n"}) {
        SCOPED_TRACE(connection);
        hostile_server server(
            always(std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n") +
                   connection + "\r\nhello"));
        program_result p = run_zemta({"-source", server.base() + "/short"});
        EXPECT_EQ(p.out, "hello");
        EXPECT_EQ(p.err, "Error reading from socket\n");
        EXPECT_EQ(p.exit_code, 1);
        expect_ended(p);
        auto got = server.requests();
        ASSERT_EQ(got.size(), 3u); // The default number of tries.
        EXPECT_NE(got[1].find("\r\nRange: bytes=5-\r\n"), std::string::npos)
            << got[1];

        p = run_zemta({"-dump", server.base() + "/short"});
        EXPECT_EQ(p.out, "hello\n");
        EXPECT_EQ(p.err, "Error reading from socket\n");
        EXPECT_EQ(p.exit_code, 1);
    }
    // A chunked body cut off before its last chunk, from a server that
    // closes after every answer.
    hostile_server server(always("HTTP/1.0 200 OK\r\nTransfer-Encoding: "
                                 "chunked\r\n\r\n5\r\nhello\r\n"));
    program_result p =
        run_zemta({"-retries", "1", "-source", server.base() + "/"});
    EXPECT_EQ(p.out, "hello");
    EXPECT_EQ(p.err, "Error reading from socket\n");
    EXPECT_EQ(p.exit_code, 1);
}

TEST_F(hostile_server_test, a_body_reset_in_the_middle_is_an_error)
{
    hostile_server server([](hostile_server &s, int fd, const std::string &) {
        s.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" +
                           std::string(1000, 'r'));
        s.wait(fd, 100);
        hostile_server::reset_on_close(fd);
        return false;
    });
    for (const char *mode : {"-source", "-dump"}) {
        SCOPED_TRACE(mode);
        program_result p = run_zemta({mode, server.base() + "/"});
        EXPECT_EQ(p.err, "Connection reset by peer\n");
        EXPECT_EQ(p.exit_code, 1);
        expect_ended(p);
        // Whatever came before the reset is all there is.
        EXPECT_LE(p.out.size(), 1100u);
        EXPECT_EQ(p.out.find_first_not_of("r \n"), std::string::npos);
    }
}

// A byte a second keeps a transfer going: every byte that arrives starts
// the receive time-out again. A server that stops sending is given up
// after the time-out, once per try.
TEST_F(hostile_server_test, trickling_servers_go_on_and_stalled_ones_end)
{
    hostile_server trickle([](hostile_server &s, int fd, const std::string &) {
        s.send_all(fd, "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\n"
                       "Content-Length: 4\r\n\r\n");
        for (char c : std::string("slow"))
            if (!s.wait(fd, 1000) || !s.send_all(fd, std::string(1, c)))
                return false;
        return false;
    });
    program_result p = run_zemta(
        {"-receive-timeout", "3", "-source", trickle.base() + "/"}, 60);
    EXPECT_EQ(p.out, "slow");
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.exit_code, 0);
    expect_ended(p);
    EXPECT_EQ(trickle.requests().size(), 1u);

    hostile_server stall([](hostile_server &s, int fd, const std::string &) {
        s.send_all(fd, "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\n"
                       "Content-Length: 4\r\n\r\nst");
        s.hold(fd);
        return false;
    });
    // The retry's answer comes from the start again: a connection that
    // cannot resume has a time-out of its own.
    p = run_zemta({"-receive-timeout", "1", "-unrestartable-receive-timeout",
                   "1", "-retries", "2", "-source", stall.base() + "/"},
                  60);
    EXPECT_EQ(p.out, "st");
    EXPECT_EQ(p.err, "Receive timeout\n");
    EXPECT_EQ(p.exit_code, 1);
    expect_ended(p);
    EXPECT_EQ(stall.requests().size(), 2u);

    // A header that stalls halfway is the same.
    hostile_server mute([](hostile_server &s, int fd, const std::string &) {
        s.send_all(fd, "HTTP/1.1 200 OK\r\nContent-");
        s.hold(fd);
        return false;
    });
    p = run_zemta(
        {"-receive-timeout", "1", "-retries", "1", "-dump", mute.base() + "/"},
        60);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "Receive timeout\n");
    EXPECT_EQ(p.exit_code, 1);
    expect_ended(p);
}

TEST_F(hostile_server_test, redirect_loops_end_after_twenty_redirects)
{
    struct row {
        const char *name;
        std::function<std::string(const std::string &path)> location;
    };
    const row rows[] = {
        {"to itself", [](const std::string &) { return "/loop"; }},
        {"between two pages",
         [](const std::string &path) { return path == "/a" ? "/b" : "/a"; }},
        {"always somewhere new",
         [](const std::string &path) { return path + "x"; }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        auto location = r.location;
        hostile_server server(
            [location](hostile_server &s, int fd, const std::string &req) {
                return s.send_all(fd, "HTTP/1.1 302 Found\r\nLocation: " +
                                          location(request_path(req)) +
                                          "\r\nContent-Length: 0\r\n\r\n");
            });
        for (const char *mode : {"-source", "-dump"}) {
            SCOPED_TRACE(mode);
            program_result p = run_zemta({mode, server.base() + "/a"});
            EXPECT_EQ(p.out, "");
            EXPECT_EQ(p.err, "Too many redirects\n");
            EXPECT_EQ(p.exit_code, 1);
            expect_ended(p);
        }
        // Each run asks at most once per redirect (the cache may answer
        // for a page it has seen), and the redirect that makes it give up
        // is not followed.
        EXPECT_GE(server.requests().size(), 2u);
        EXPECT_LE(server.requests().size(), 2u * 21);
    }
}

// A server may only point the reader at what it could have served
// itself: a redirect to a scheme the program does not fetch ends the run,
// and one to a local file is refused, so that no page can have a file of
// the reader's shown or sent on.
TEST_F(hostile_server_test, redirects_to_other_schemes_end_the_run)
{
    temp_dir made("secret");
    ASSERT_NE(made.path, "");
    const std::string dir = made.path;
    const std::string secret = dir + "/secret.txt";
    int fd = open(secret.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "secret\n", 7), 7);
    close(fd);
    struct row {
        std::string location;
        const char *err;
    };
    const row rows[] = {
        {"gopher://127.0.0.1/1", "Bad URL syntax\n"},
        {"javascript:alert(1)", "Bad URL syntax\n"},
        {"nonsense:", "Bad URL syntax\n"},
        {"file://" + secret, "Redirect to a local file refused\n"},
        {"file:" + secret, "Bad URL syntax\n"}, // No "//": no file URL.
        {"FILE://localhost" + secret, "Redirect to a local file refused\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.location);
        hostile_server server(
            always("HTTP/1.1 301 Moved\r\nLocation: " + r.location +
                   "\r\nContent-Length: 0\r\n\r\n"));
        for (const char *mode : {"-source", "-dump"}) {
            SCOPED_TRACE(mode);
            program_result p = run_zemta({mode, server.base() + "/"});
            EXPECT_EQ(p.out.find("secret"), std::string::npos) << p.out;
            EXPECT_EQ(p.err, r.err);
            EXPECT_EQ(p.exit_code, 1);
            expect_ended(p);
        }
    }
    // A local directory named without its slash still sends the reader on
    // to itself with the slash.
    program_result p = run_zemta({"-dump", "file://" + dir});
    EXPECT_EQ(p.exit_code, 0) << p.err;
    EXPECT_NE(p.out.find("secret.txt"), std::string::npos);
    unlink(secret.c_str());
    rmdir(dir.c_str());
}

// A server may not send the reader on to the port of another service,
// where the request would be read as that service's commands. The user
// may still name one.
TEST_F(hostile_server_test,
       redirects_to_the_ports_of_other_services_end_the_run)
{
    struct row {
        std::string location;
        const char *err;
    };
    const row rows[] = {
        {"ftp://127.0.0.1:25/", "Redirect to port 25 refused: it belongs to "
                                "another service\n"},
        {"http://127.0.0.1:6667/x", "Redirect to port 6667 refused: it "
                                    "belongs to another service\n"},
        {"finger://127.0.0.1:110/", "Redirect to port 110 refused: it belongs "
                                    "to another service\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.location);
        hostile_server server(
            always("HTTP/1.1 302 Found\r\nLocation: " + r.location +
                   "\r\nContent-Length: 0\r\n\r\n"));
        for (const char *mode : {"-source", "-dump"}) {
            SCOPED_TRACE(mode);
            program_result p = run_zemta({mode, server.base() + "/"});
            EXPECT_EQ(p.out, "");
            EXPECT_EQ(p.err, r.err);
            EXPECT_EQ(p.exit_code, 1);
            expect_ended(p);
        }
    }

    // Typed on the command line, such a port is what the user asked for.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(10080);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) ||
        listen(fd, 4)) {
        close(fd);
        GTEST_SKIP() << "port 10080 is taken: " << std::strerror(errno);
    }
    std::thread answer([fd] {
        int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            return;
        std::string got;
        char buf[4096];
        while (got.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        const char reply[] = "HTTP/1.0 200 OK\r\n\r\ntyped";
        if (write(c, reply, sizeof reply - 1) < 0) {
            // The run's output shows it.
        }
        close(c);
    });
    program_result p = run_zemta({"-source", "http://127.0.0.1:10080/"});
    shutdown(fd, SHUT_RDWR);
    answer.join();
    close(fd);
    EXPECT_EQ(p.out, "typed");
    EXPECT_EQ(p.exit_code, 0) << p.err;
}

// Whatever bytes a page holds, -dump writes no control byte but the line
// feeds; -source writes the page's bytes exactly, which is its job.
TEST_F(hostile_server_test, dump_output_holds_no_control_bytes)
{
    std::string all;
    for (int i = 0; i < 256; i++)
        all += static_cast<char>(i);
    const std::string escapes = "\033[2J\033]0;title\007\033P+q\033\\\x9b"
                                "31m\r\b\b\b\x85";
    struct row {
        const char *name;
        std::string type;
        std::string body;
    };
    const row rows[] = {
        {"every byte as text", "text/plain", all + "\n" + escapes},
        {"every byte as HTML", "text/html", "<p>" + all + escapes + "</p>"},
        {"in preformatted HTML", "text/html",
         "<pre>" + all + escapes + "</pre>"},
        {"as references", "text/html",
         "&#27;[31m &#7; &#0; &#x1b; &#127; &#155; &#x9b; &#13;&#8;"},
        {"in a title, a link and an attribute", "text/html",
         "<title>\033]0;x\007</title><a href=\"\033[1m\">l\033[0m</a>"
         "<img alt=\"\033[5m\x01\x02\">"},
        {"as UTF-8", "text/html; charset=utf-8",
         "\xc2\x9b"
         "31m \xc2\x85 \xe2\x80\xa8 " +
             escapes},
        {"as KOI8-R", "text/html; charset=koi8-r", all + escapes},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Type: " + r.type +
            "\r\nContent-Length: " + std::to_string(r.body.size()) +
            "\r\n\r\n" + r.body;
        hostile_server server(
            [reply](hostile_server &s, int fd, const std::string &) {
                return s.send_all(fd, reply);
            });
        program_result p = run_zemta({"-dump", server.base() + "/"});
        EXPECT_EQ(p.exit_code, 0) << p.err;
        EXPECT_FALSE(p.out.empty());
        EXPECT_EQ(control_bytes_in(p.out), "");
        p = run_zemta({"-source", server.base() + "/"});
        EXPECT_EQ(p.exit_code, 0) << p.err;
        EXPECT_TRUE(p.out == r.body);
    }
}

// Ten thousand files, some with names that are markup or control codes:
// the listing comes whole, every name in it once, and its -dump holds no
// control byte.
TEST_F(hostile_server_test, a_directory_of_ten_thousand_entries_is_listed)
{
    temp_dir made("big-dir");
    ASSERT_NE(made.path, "");
    const std::string dir = made.path;
    const int count = 10000;
    for (int i = 0; i < count; i++) {
        std::string name = dir + "/entry-" + std::to_string(i);
        if (i % 1000 == 7)
            name += "-\033[31m<b>&amp;\"x\"";
        int fd = open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << name;
        close(fd);
    }
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);

    program_result p = run_zemta({"-dump", "file://" + dir + "/"}, 120);
    EXPECT_EQ(p.exit_code, 0) << p.err;
    EXPECT_EQ(p.err, "");
    expect_ended(p);
    EXPECT_EQ(control_bytes_in(p.out), "");
    std::size_t lines = 0, entries = 0;
    for (std::size_t at = 0; (at = p.out.find('\n', at)) != std::string::npos;
         at++)
        lines++;
    for (std::size_t at = 0;
         (at = p.out.find(" entry-", at)) != std::string::npos; at++)
        entries++;
    EXPECT_EQ(entries, static_cast<std::size_t>(count));
    EXPECT_GE(lines, static_cast<std::size_t>(count) + 2);
    // Directories first, after "..".
    std::size_t up = p.out.find(" ..");
    std::size_t sub = p.out.find(" sub");
    std::size_t first = p.out.find(" entry-");
    EXPECT_LT(up, sub);
    EXPECT_LT(sub, first);
    EXPECT_NE(p.out.find("entry-7-.[31m<b>&amp;\"x\""), std::string::npos);

    p = run_zemta({"-source", "file://" + dir + "/"}, 120);
    EXPECT_EQ(p.exit_code, 0) << p.err;
    expect_ended(p);
    EXPECT_NE(p.out.find("entry-9999</a>"), std::string::npos);
    EXPECT_NE(p.out.find("entry-7-\033[31m&lt;b&gt;&amp;amp;&quot;x&quot;"),
              std::string::npos);
}

TEST_F(hostile_server_test, an_ftp_listing_of_ten_thousand_entries_is_listed)
{
    const int count = 10000;
    std::string listing;
    for (int i = 0; i < count; i++) {
        listing += "-rw-r--r--    1 0        0              10 Jan 02  2020 "
                   "file-" +
                   std::to_string(i);
        if (i % 1000 == 7)
            listing += "-\033[31m<b>&\"x\"";
        listing += "\r\n";
    }
    const std::vector<std::pair<std::string, std::string>> files = {
        {"big/", listing}};
    script_ftp_server server(
        "220 Ready.\r\n",
        [&files](script_ftp_server::session &s, const std::string &verb,
                 const std::string &arg) {
            script_ftp_server::standard_answer(s, verb, arg, files);
        });
    program_result p = run_zemta({"-dump", server.base() + "/big/"}, 120);
    EXPECT_EQ(p.exit_code, 0) << p.err;
    EXPECT_EQ(p.err, "");
    expect_ended(p);
    EXPECT_EQ(control_bytes_in(p.out), "");
    std::size_t entries = 0;
    for (std::size_t at = 0;
         (at = p.out.find(" file-", at)) != std::string::npos; at++)
        entries++;
    EXPECT_EQ(entries, static_cast<std::size_t>(count));
    EXPECT_NE(p.out.find(" file-9999\n"), std::string::npos);
}

// A header of a megabyte of Set-Cookie lines: the store keeps the newest
// 50 of the server's domain and the run stays short.
TEST_F(hostile_server_test, a_flood_of_cookies_keeps_fifty)
{
    std::string reply = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; reply.size() < 1000000; i++)
        reply += "Set-Cookie: c" + std::to_string(i) +
                 "=v; expires=Fri, 01 Jan 2100 00:00:00 GMT\r\n";
    reply += "Content-Length: 2\r\n\r\nok";
    hostile_server server(always(reply));
    temp_dir made("cookie-flood");
    ASSERT_NE(made.path, "");
    const std::string home = made.path;
    program_result p =
        run_zemta({"-source", server.base() + "/"}, 60, "", home);
    EXPECT_EQ(p.out, "ok");
    EXPECT_EQ(p.exit_code, 0) << p.err;
    expect_ended(p);
    std::ifstream f(home + "/.zemta/cookies");
    int lines = 0;
    for (std::string line; std::getline(f, line);)
        lines++;
    EXPECT_EQ(lines, 50);
}

// A server that breaks off the body every time, with other bytes each
// time: bytes that only replace what the entry held are no progress, and
// the tries run out.
TEST_F(hostile_server_test, changing_bytes_that_never_get_further_end)
{
    std::atomic<int> round{0};
    hostile_server server([&round](hostile_server &s, int fd,
                                   const std::string &) {
        s.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" +
                           std::string(10, static_cast<char>('a' + round++)));
        return false;
    });
    for (const char *mode : {"-source", "-dump"}) {
        SCOPED_TRACE(mode);
        round = 0;
        program_result p = run_zemta({mode, server.base() + "/" + mode});
        EXPECT_EQ(p.err, "Error reading from socket\n");
        EXPECT_EQ(p.exit_code, 1);
        expect_ended(p);
    }
    EXPECT_EQ(server.requests().size(), 6u);
}

// An https URL whose server does not speak TLS: one answers in plain
// HTTP, one sends nothing at all. Both end, as an SSL error and as a
// time-out of the handshake.
TEST_F(hostile_server_test, servers_that_do_not_speak_tls_end_the_run)
{
    auto https = [](const hostile_server &s) {
        return "https" + s.base().substr(4) + "/";
    };
    hostile_server plain(always(""), "HTTP/1.1 200 OK\r\nContent-Length: "
                                     "2\r\n\r\nok");
    program_result p = run_zemta({"-source", https(plain)});
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "SSL error: wrong version number\n");
    EXPECT_EQ(p.exit_code, 1);
    expect_ended(p);

    hostile_server mute(always(""));
    p = run_zemta(
        {"-receive-timeout", "1", "-retries", "1", "-source", https(mute)}, 60);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "Receive timeout\n");
    EXPECT_EQ(p.exit_code, 1);
    expect_ended(p);
}
