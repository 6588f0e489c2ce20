// The lookup queue, its worker threads and the cache, with a resolver of
// the test's own in place of the system's.
#include "net/dns.h"

#include "config/default.h"
#include "support/net_harness.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// What the test resolver answers and what it saw. It runs in worker
// threads, so everything it touches is atomic or locked.
std::atomic<int> calls;
std::atomic<int> running;
std::atomic<int> most_running;
std::atomic<bool> failing;
std::atomic<bool> slow;
std::mutex seen_lock;
std::vector<std::thread::id> seen_threads;
std::vector<std::string> seen_names;

// Every name "N.test" answers 10.0.0.N and 10.0.0.N+100.
int
test_resolver(const char *name, lookup_address *out, int max)
{
    calls++;
    int now = ++running;
    for (int m = most_running;
         now > m && !most_running.compare_exchange_weak(m, now);) {
    }
    if (slow)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        std::lock_guard<std::mutex> g(seen_lock);
        seen_threads.push_back(std::this_thread::get_id());
        seen_names.push_back(name);
    }
    running--;
    int n = std::atoi(name);
    if (failing || n <= 0 || max < 2)
        return 0;
    for (int i = 0; i < 2; i++) {
        out[i] = {};
        out[i].family = AF_INET;
        out[i].address =
            htonl(0x0a000000u + static_cast<unsigned>(n + 100 * i));
    }
    return 2;
}

// One caller's view of a lookup.
struct asker {
    lookup_address *addresses = nullptr;
    int count = 0;
    dns_query_rec *query = nullptr;
    int result = 1; // 1 until the callback comes.
    int answers = 0;

    static void done(void *data, int result)
    {
        auto *a = static_cast<asker *>(data);
        a->result = result;
        a->answers++;
    }
    int ask(const char *name, bool fresh = false)
    {
        result = 1;
        return (fresh ? dns_resolve_fresh : dns_resolve)(
            as_bytes(name), &addresses, &count, &query, done, this);
    }
    std::string first() const
    {
        if (result || !count)
            return "-";
        in_addr a{addresses[0].address};
        return inet_ntoa(a);
    }
    void release()
    {
        if (addresses)
            mem_free(addresses);
        addresses = nullptr;
        count = 0;
    }
};

class dns_test : public net_test {
  protected:
    void SetUp() override
    {
        net_test::SetUp();
        calls = running = most_running = 0;
        failing = slow = false;
        seen_threads.clear();
        seen_names.clear();
        dns_resolver_test_hook(test_resolver);
    }

    // Runs the loop until no lookup is queued.
    void drain()
    {
        run_loop_until([] {}, [] { return dns_info(INFO_LOADING) == 0; });
    }
};

} // namespace

TEST_F(dns_test, answers_are_cached_for_an_hour)
{
    async_dns = 0;
    asker a;
    // Without async_dns the first lookup is done before the call returns.
    EXPECT_EQ(a.ask("1.test"), 0);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.count, 2);
    EXPECT_EQ(a.first(), "10.0.0.1");
    EXPECT_EQ(seen_threads.at(0), std::this_thread::get_id());
    a.release();
    // Names compare ignoring case.
    EXPECT_EQ(a.ask("1.TEST"), 0);
    EXPECT_EQ(a.first(), "10.0.0.1");
    EXPECT_EQ(calls, 1);
    a.release();
    // A reload asks again.
    EXPECT_EQ(a.ask("1.test", true), 0);
    EXPECT_EQ(calls, 2);
    a.release();
    // After an hour the cache is not trusted any more.
    dns_cache_age_test_hook(3600001);
    EXPECT_EQ(a.ask("1.test"), 0);
    EXPECT_EQ(calls, 3);
    a.release();
    EXPECT_EQ(dns_info(INFO_COUNT), 1);
}

TEST_F(dns_test, failed_lookup_falls_back_to_an_old_answer)
{
    async_dns = 0;
    asker a;
    EXPECT_EQ(a.ask("7.test"), 0);
    a.release();
    dns_cache_age_test_hook(5 * 3600000);
    failing = true;
    EXPECT_EQ(a.ask("7.test"), 0);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.first(), "10.0.0.7");
    a.release();
    // A name never answered stays unknown.
    EXPECT_EQ(a.ask("8.test"), 0);
    EXPECT_EQ(a.result, -1);
    // Shrinking drops what is older than an hour.
    dns_cache_shrink(false);
    EXPECT_EQ(dns_info(INFO_COUNT), 0);
}

TEST_F(dns_test, queued_lookups_run_one_at_a_time_in_the_background)
{
    slow = true;
    asker a[3];
    run_loop_until(
        [&] {
            EXPECT_NE(a[0].ask("1.test"), 0);
            // Once the first has to wait, the others are queued behind it
            // and run in the background whatever async_dns says.
            async_dns = 0;
            EXPECT_NE(a[1].ask("2.test"), 0);
            EXPECT_NE(a[2].ask("3.test"), 0);
            EXPECT_EQ(dns_info(INFO_LOADING), 3);
        },
        [&] { return a[0].answers && a[1].answers && a[2].answers; });
    EXPECT_EQ(most_running, 1);
    ASSERT_EQ(seen_names.size(), 3u);
    EXPECT_EQ(seen_names[0], "1.test");
    EXPECT_EQ(seen_names[1], "2.test");
    EXPECT_EQ(seen_names[2], "3.test");
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_NE(seen_threads[static_cast<std::size_t>(i)],
                  std::this_thread::get_id());
        EXPECT_EQ(a[i].result, 0);
        EXPECT_EQ(a[i].first(), "10.0.0." + std::to_string(i + 1));
        EXPECT_EQ(a[i].query, nullptr);
        a[i].release();
    }
}

TEST_F(dns_test, cancelled_lookup_runs_on_but_is_forgotten)
{
    asker a, b;
    run_loop_until(
        [&] {
            EXPECT_NE(a.ask("4.test"), 0);
            EXPECT_NE(b.ask("5.test"), 0);
            dns_cancel(&a.query);
            EXPECT_EQ(a.query, nullptr);
        },
        [&] { return b.answers && dns_info(INFO_LOADING) == 0; });
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(a.answers, 0);
    EXPECT_EQ(a.addresses, nullptr);
    // Only the answer somebody waited for is cached.
    EXPECT_EQ(dns_info(INFO_COUNT), 1);
    b.release();
}

TEST_F(dns_test, lookups_still_running_at_shutdown_are_released)
{
    slow = true;
    asker a;
    run_loop_until([&] { EXPECT_NE(a.ask("6.test"), 0); }, [] { return true; });
    dns_cancel(&a.query);
    dns_release();
    EXPECT_EQ(dns_info(INFO_LOADING), 0);
    EXPECT_EQ(a.answers, 0);
    // The worker finds its pipe closed and ends on its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}
