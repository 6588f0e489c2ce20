// The finger client against a small finger server of the test's own: the
// query line it sends and the document it makes of the answer.
#include "net/finger.h"

#include "config/default.h"
#include "core/main.h"
#include "net/cache.h"
#include "net/sched.h"
#include "support/net_harness.h"
#include "support/run_program.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Reads each connection's query line, answers every one with `answer`,
// and closes. Runs in its own thread until destroyed. With a gate, the
// answer's bytes from `gate_at` on wait until the gate is set.
class finger_server {
  public:
    explicit finger_server(std::string answer,
                           std::atomic<bool> *gate = nullptr,
                           std::size_t gate_at = 0)
        : answer_(std::move(answer)), gate_(gate), gate_at_(gate_at)
    {
        fd_ = listen_on_loopback(&port_);
        if (fd_ < 0)
            return;
        thread_ = std::thread([this] { run(); });
    }
    ~finger_server()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    finger_server(const finger_server &) = delete;
    finger_server &operator=(const finger_server &) = delete;

    std::string at() const { return "127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> queries()
    {
        std::lock_guard<std::mutex> g(lock_);
        return queries_;
    }

  private:
    void run()
    {
        while (!stop_) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                continue;
            std::string query;
            char buf[512];
            while (query.find("\r\n") == std::string::npos && !stop_) {
                pollfd q = {c, POLLIN, 0};
                if (poll(&q, 1, 20) <= 0)
                    continue;
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0)
                    break;
                query.append(buf, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard<std::mutex> g(lock_);
                queries_.push_back(query);
            }
            std::size_t done = 0;
            while (done < answer_.size()) {
                std::size_t end = answer_.size();
                if (gate_ && done < gate_at_)
                    end = gate_at_;
                else
                    while (gate_ && !*gate_ && !stop_)
                        poll(nullptr, 0, 1);
                ssize_t n =
                    send(c, answer_.data() + done, end - done, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                done += static_cast<std::size_t>(n);
            }
            close(c);
        }
    }

    std::string answer_;
    std::atomic<bool> *gate_;
    std::size_t gate_at_;
    std::vector<std::string> queries_;
    std::mutex lock_;
    std::atomic<bool> stop_{false};
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

std::string
long_answer()
{
    std::string s;
    for (int i = 0; s.size() < 200000; i++)
        s += "line " + std::to_string(i) + " \x01\xff\r\n";
    return s;
}

} // namespace

TEST(finger_source, query_lines_and_whole_answers)
{
    struct {
        const char *name;
        std::string user;
        std::string answer;
        std::string query;
    } const cases[] = {
        {"no user", "", "Nobody is here.\n", "/W\r\n"},
        {"user", "user1@", "Login: user1\n", "/W user1\r\n"},
        {"nothing sent", "", "", "/W\r\n"},
        {"long answer", "", long_answer(), "/W\r\n"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        finger_server server(tc.answer);
        program_result r =
            run_zemta({"-no-connect", "-source",
                       "finger://" + tc.user + server.at() + "/"});
        EXPECT_TRUE(r.out == tc.answer) << r.out.substr(0, 200);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(server.queries(), std::vector<std::string>{tc.query});
    }
}

using finger_test = net_test;

TEST_F(finger_test, answer_is_stored_without_a_header)
{
    finger_server server("Plan: none\n");
    std::string url = "finger://" + server.at() + "/";
    fetch_probe *p = nullptr;
    ASSERT_TRUE(run([&] { p = &fetch(url); }));
    EXPECT_EQ(p->stat.state, ST_OK);
    cache_entry_rec *e = nullptr;
    ASSERT_EQ(
        cache_lookup(reinterpret_cast<const unsigned char *>(url.c_str()), &e),
        0);
    EXPECT_EQ(e->head, nullptr);
    EXPECT_EQ(e->incomplete, 0);
    EXPECT_EQ(cached_text(url), "Plan: none\n");
    // The connection is not kept for another query.
    EXPECT_EQ(scheduler_info(INFO_IDLE_SOCKETS), 0);
}

TEST_F(finger_test, line_break_in_the_user_is_refused)
{
    finger_server server("x");
    fetch_probe *p = nullptr;
    ASSERT_TRUE(
        run([&] { p = &fetch("finger://us\r\ner@" + server.at() + "/"); }));
    EXPECT_EQ(p->stat.state, ST_BAD_URL);
}

TEST_F(finger_test, every_allocation_of_a_query_may_fail)
{
    retries = 1;
    finger_server server("Plan: none\n");
    fetch_with_each_allocation_failing("finger://user1@" + server.at() + "/");
}

// A long answer whose requester takes it out of the cache half-way (as a
// download does) goes on into the same entry: looking the URL up again
// would find nothing and start the rest in an empty entry of its own.
TEST_F(finger_test, a_detached_answer_stays_in_its_entry)
{
    int saved_size = memory_cache_size;
    memory_cache_size = 400; // Anything from 100 bytes on is large.
    const std::string answer = std::string(150, 'a') + std::string(150, 'b');
    std::atomic<bool> gate{false};
    finger_server server(answer, &gate, 150);
    std::string url = "finger://" + server.at() + "/";
    fetch_probe *p = nullptr;
    cache_entry_rec *e = nullptr;
    EXPECT_TRUE(run_loop_until([&] { p = &fetch(url); },
                               [&] {
                                   connection *c = p->stat.conn;
                                   if (!gate && c && c->received == 150) {
                                       e = c->cache;
                                       detach_request(&p->stat, 0);
                                       EXPECT_EQ(c->detached, 1);
                                       gate = true;
                                   }
                                   return p->done();
                               }));
    memory_cache_size = saved_size;
    EXPECT_EQ(p->stat.state, ST_OK);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(p->stat.cache_entry, e);
    EXPECT_EQ(cached_text(url), "(none)");
    if (p->stat.cache_entry == e) {
        EXPECT_EQ(e->incomplete, 0);
        EXPECT_TRUE(entry_text(e) == answer) << entry_text(e).size();
    }
}
