// The connection scheduler, driven by the real event loop with a test
// protocol for "test://" URLs. The protocol talks to a "server" that is
// the other end of a socket pair: the test writes what the server sends.
// A body ends with ".", the end of the stream is a read error.
#include "net/sched.h"

#include "config/default.h"
#include "core/select.h"
#include "core/ui_text.h"
#include "net/cache.h"
#include "net/url.h"
#include "support/leak_check.h"
#include "support/net_harness.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <map>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// What the test protocol did.
int handler_runs;
// Runs of the handler in which keepalive_take() supplied an open socket. SetUp clears it, and the
// idle-socket test clears it again for each of its cases.
int sockets_reused;
// URLs in the order their handler ran. A retried or suspended connection appears again for each
// new run, so the list can be longer than the number of requests.
std::vector<std::string> started;
// Client socket -> the server's end.
std::map<int, int> server_end;
// The socket the last keep-alive hand-over left idle.
int last_idle_socket = -1;

// The part after the host, as a copy. A URL without such data gives an empty string, so the word
// searches below find nothing in it.
std::string
path_of(const connection *c)
{
    const unsigned char *data = get_url_data(c->url);
    return data ? as_chars(data) : "";
}

// Hangs up from the server's side: the client's next read on its socket finds the end of the
// stream. A client socket that is not in the map is ignored, so a second call does no harm.
void
close_server(int client)
{
    auto it = server_end.find(client);
    if (it == server_end.end())
        return;
    close(it->second);
    server_end.erase(it);
}

// Declared early because test_handler installs it for the socket, while its body stands further
// down.
void test_readable(void *data);

// The protocol table's handler for "test" URLs. Path words: "fail" (the
// server hangs up at once), "auto" (the server sends "hello." at once),
// "ka" (the socket is kept alive afterwards), "once" (never restarted),
// "unr" (restartable with the longer time-out).
void
test_handler(connection *c)
{
    // Counted before anything can fail, so retries and runs that end early are included.
    handler_runs++;
    started.push_back(as_chars(c->url));
    std::string path = path_of(c);
    if (path.find("once") != std::string::npos)
        c->unrestartable = 2;
    if (path.find("unr") != std::string::npos)
        c->unrestartable = 1;
    // On 0 no new pair is made, and the rest of the function uses the socket that is then in
    // c->ctrl_sock. Its server end is still in server_end from the run that created it.
    if (keepalive_take(c) == 0) {
        sockets_reused++;
    } else {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv)) {
            // The state is set before the abort, so that it is the system's error, negated, that
            // the connection ends with.
            set_connection_state(c, -errno);
            conn_abort(c);
            return;
        }
        fcntl(sv[0], F_SETFL, O_NONBLOCK);
        // The system hands out closed descriptor numbers again, so the map may still hold a server
        // end under this number. Overwriting it without closing would leak that descriptor.
        close_server(sv[0]); // A stale pair from a closed client.
        server_end[sv[0]] = sv[1];
        c->ctrl_sock = sv[0];
    }
    // Only a path that begins with "fail" matches, so "fail-once" does too. With the server end
    // closed, the first read returns 0 and test_readable goes on to conn_retry().
    if (path.rfind("fail", 0) == 0) {
        close_server(c->ctrl_sock);
    } else if (path.find("auto") != std::string::npos) {
        // Sent before the read handler is installed. The six bytes wait in the socket's buffer and
        // are read on a later turn of the loop.
        EXPECT_EQ(write(server_end[c->ctrl_sock], "hello.", 6), 6);
    }
    set_receive_timeout(c);
    set_handlers(c->ctrl_sock, test_readable, nullptr, nullptr, c);
    // Set last: is_running() looks for this state, so a script that sees it can rely on the socket
    // and its server end being in place.
    set_connection_state(c, ST_CONNECTING);
}

// Read handler of the test protocol's socket.
void
test_readable(void *data)
{
    auto *c = static_cast<connection *>(data);
    char buf[512];
    // One read a call, up to 512 bytes. Whatever is left keeps the socket readable, and the loop
    // calls the handler again.
    ssize_t n = read(c->ctrl_sock, buf, sizeof buf);
    if (n <= 0) {
        // End of stream (0) counts as an error because a whole body is recognised by its "."
        // alone. A failed read gives the negated errno instead.
        set_connection_state(c, n == 0 ? ST_READ_ERROR : -errno);
        conn_retry(c);
        return;
    }
    set_receive_timeout(c);
    // The entry is looked up or made when the first bytes arrive, not at the start, so a
    // connection that never receives anything leaves no entry behind through this handler.
    if (!c->cache && cache_get_or_create(c->url, &c->cache)) {
        set_connection_state(c, ST_OUT_OF_MEMORY);
        conn_abort(c);
        return;
    }
    auto *dot =
        static_cast<char *>(std::memchr(buf, '.', static_cast<std::size_t>(n)));
    // The dot is not part of the body: "hello." gives n = 6 and body = 5. Without a dot all n
    // bytes belong to the body, and anything after a dot is dropped.
    int body = dot ? static_cast<int>(dot - buf) : static_cast<int>(n);
    (void)cache_add_data(c->cache, c->pos, as_bytes(buf), body);
    // Moved on only after the data is stored, since pos is the offset where the bytes go. After
    // "0123456789" it is 10, and a following "abcde" is stored from 10 to 14.
    c->pos += body;
    c->received += body;
    // Kept aside because the state change may call requesters, which can end the connection. The
    // check below then compares this copy with c and does not need to read c->id from a connection
    // that may be gone.
    int id = c->id;
    set_connection_state(c, ST_TRANSFERRING);
    if (!connection_alive(c, id) || !dot)
        return;
    // Cuts the entry at the end of the new body. An older, longer body under the same URL would
    // otherwise keep its tail.
    cache_truncate(c->cache, c->pos, true);
    // Cleared before ST_OK is announced, so a requester told that the load is done finds the entry
    // marked complete.
    c->cache->incomplete = 0;
    set_connection_state(c, ST_OK);
    if (path_of(c).find("ka") != std::string::npos) {
        // Noted before the hand-over, after which the socket no longer belongs to this connection.
        // A test can then close the server's end of it while it is idle.
        last_idle_socket = c->ctrl_sock;
        keepalive_put(c, 60000);
    } else {
        // The ordinary end of a transfer as well: the state is already ST_OK, so that is what the
        // requesters keep.
        conn_abort(c);
    }
}

const protocol_desc test_row = {
    .scheme = "test",
    .default_port = 7,
    .conn_handler = test_handler,
    .needs_slashes = true,
    .needs_slash_after_host = true,
};

// A requester: remembers every state its end_fn was called with.
using probe = fetch_probe;

// The data pointer is the probe that holds the load_status. The list keeps the whole history,
// while stat.state shows just the latest state.
void
record_state(load_status *s, void *data)
{
    static_cast<probe *>(data)->states.push_back(s->state);
}

// A test's script: each step waits for its condition, then acts. The loop
// ends after the last step, or fails when the watchdog fires first.
struct step {
    // Asked again on each check of the loop until it holds, so it must not change anything.
    std::function<bool()> until;
    // Runs once. It may be empty when a step just waits.
    std::function<void()> then;
};

// Runs the steps from inside the loop's end condition. A failing step does not throw, so the
// checks after the script still run even when it got stuck.
void
run_script(std::vector<step> steps)
{
    std::size_t next = 0;
    bool ended =
        run_loop_until([] {},
                       [&] {
                           // Several steps can pass in one check if their conditions already hold,
                           // without a turn of the loop in between.
                           while (next < steps.size() && steps[next].until()) {
                               // The index moves on before the action runs, so the failure message
                               // names the first step whose condition never held. "before step 2"
                               // means that steps 0 and 1, counted from zero, have run.
                               step &s = steps[next++];
                               if (s.then)
                                   s.then();
                           }
                           return next == steps.size();
                       },
                       5000);
    if (!ended)
        ADD_FAILURE() << "scheduler test stuck before step " << next;
}

list_anchor *
queue_anchor()
{
    // scheduler_info() returns a number. For INFO_LIST it is the address of the live queue, so
    // what is read through it changes as the scheduler works.
    return reinterpret_cast<list_anchor *>(scheduler_info(INFO_LIST));
}

connection *
conn_for(const char *url)
{
    // The first match in queue order. Two connections can have the same URL, as after a detach,
    // and then this finds the one nearer the front.
    for (connection *c : list_range<connection>(queue_anchor()))
        if (!std::strcmp(as_chars(c->url), url))
            return c;
    return nullptr;
}

bool
is_running(const char *url)
{
    connection *c = conn_for(url);
    // True from the run of the handler until the first data arrives, when the state becomes
    // ST_TRANSFERRING. After that a test has to wait on c->received or on done() instead.
    return c && c->running && c->state == ST_CONNECTING;
}

// The server of the connection for `url` sends `text`.
void
serve(const char *url, const char *text)
{
    connection *c = conn_for(url);
    // A failed ASSERT here leaves this helper alone; the calling test goes on.
    ASSERT_NE(c, nullptr) << url;
    // Checked first because operator[] below would add a missing client with the value 0, and the
    // text would be written to descriptor 0.
    ASSERT_TRUE(server_end.count(c->ctrl_sock)) << url;
    auto len = static_cast<ssize_t>(std::strlen(text));
    EXPECT_EQ(
        write(server_end[c->ctrl_sock], text, static_cast<std::size_t>(len)),
        len);
}

class sched_test : public leak_checked {
  protected:
    // The options tests change; SetUp saves and TearDown restores them.
    static constexpr int *options[] = {
        &max_connections, &max_connections_to_host,       &retries,
        &receive_timeout, &unrestartable_receive_timeout, &memory_cache_size};
    // A deque, since the scheduler and the tests hold pointers into the probes. Adding one at the
    // end leaves the others where they are, which a vector would not promise.
    std::deque<probe> probes;
    int saved[std::size(options)] = {};
    int timers_before = 0;

    // The table row is put in before any request is made, and the timers are counted while no
    // connection of the test exists, so that TearDown can compare.
    void SetUp() override
    {
        leak_checked::SetUp();
        for (std::size_t i = 0; i < std::size(options); i++)
            saved[i] = *options[i];
        protocol_table_test_hook(&test_row);
        handler_runs = 0;
        sockets_reused = 0;
        started.clear();
        last_idle_socket = -1;
        timers_before = event_loop_info(INFO_TIMERS);
    }

    void TearDown() override
    {
        // The order matters: the connections go first, then the calls they deferred, and only then
        // are the counts compared. The cache is emptied after that, when no connection is filling
        // an entry.
        conn_abort_all();
        run_deferred_calls();
        EXPECT_EQ(scheduler_info(INFO_COUNT), 0);
        EXPECT_EQ(event_loop_info(INFO_TIMERS), timers_before)
            << "a timer outlived its connection";
        cache_shrink(true);
        // These are the ends no test hung up on. Clearing the map keeps the next test from closing
        // a descriptor number that by then belongs to something else.
        for (auto &[client, server] : server_end)
            close(server);
        server_end.clear();
        protocol_table_test_hook(nullptr);
        for (std::size_t i = 0; i < std::size(options); i++)
            *options[i] = saved[i];
        // Last, when everything the test and this fixture held has been given back.
        leak_checked::TearDown();
    }

    // Makes a request that must be accepted. The returned probe lives until the end of the test,
    // so scripts can keep its address.
    probe &fetch(const char *url, int priority, int cache_mode = 1)
    {
        probe &p = probes.emplace_back();
        // Filled in before the call, because a complete cache entry makes fetch_url() report ST_OK
        // before it returns.
        p.stat.end_fn = record_state;
        p.stat.end_data = &p;
        EXPECT_EQ(
            fetch_url(as_bytes(url), nullptr, &p.stat, priority, cache_mode),
            0);
        return p;
    }
};

bool
all_done(std::initializer_list<const probe *> ps)
{
    for (const probe *p : ps)
        if (!p->done())
            return false;
    return true;
}

} // namespace

// The second request joins the first one's connection, so one handler run serves both. Cancelling
// one takes just that requester off.
TEST_F(sched_test, two_requests_share_a_connection_and_one_can_cancel)
{
    probe *a = nullptr;
    probe *b = nullptr;
    std::size_t a_calls = 0;
    run_script({
        {[] { return true; },
         [&] {
             a = &fetch("test://h/doc", 0);
             b = &fetch("test://h/doc", 1);
             EXPECT_EQ(scheduler_info(INFO_COUNT), 1);
             EXPECT_EQ(a->stat.conn, b->stat.conn);
             EXPECT_EQ(b->states, std::vector<int>{ST_QUEUED});
         }},
        {[] { return is_running("test://h/doc"); },
         [&] {
             EXPECT_EQ(scheduler_info(INFO_CONNECTING), 1);
             // Counted before the cancel, so the check at the end also covers the cancel itself:
             // it sets the state to ST_INTERRUPTED without calling end_fn.
             a_calls = a->states.size();
             change_connection(&a->stat, nullptr, PRIORITY_CANCEL);
             EXPECT_EQ(a->stat.state, ST_INTERRUPTED);
             EXPECT_EQ(a->stat.conn, nullptr);
             serve("test://h/doc", "hello.");
         }},
        {[&] { return b->done(); }, nullptr},
    });
    EXPECT_EQ(b->stat.state, ST_OK);
    EXPECT_NE(b->stat.cache_entry, nullptr);
    EXPECT_EQ(a->states.size(), a_calls) << "a cancelled record was called";
    EXPECT_EQ(handler_runs, 1);
    EXPECT_EQ(cached_text("test://h/doc"), "hello");
}

// A lower number is more important. With two places for host h, the late request d (0) displaces b
// (1), while a stays because it is ahead of b in the queue.
TEST_F(sched_test, per_host_limit_queues_and_suspends_less_important_requests)
{
    max_connections_to_host = 2;
    probe *a, *b, *c, *d, *other;
    run_script({
        {[] { return true; },
         [&] {
             a = &fetch("test://h/a", 1);
             b = &fetch("test://h/b", 1);
             c = &fetch("test://h/c", 1);
             other = &fetch("test://other/x", 1);
         }},
        {[] {
             return is_running("test://h/a") && is_running("test://h/b") &&
                    is_running("test://other/x");
         },
         [&] {
             // The third to the same host waits; the other host does not.
             EXPECT_EQ(conn_for("test://h/c")->state, ST_QUEUED);
             EXPECT_FALSE(conn_for("test://h/c")->running);
             d = &fetch("test://h/d", 0);
         }},
        {[] { return is_running("test://h/d"); },
         [&] {
             // The least important running one to the host made room.
             EXPECT_TRUE(is_running("test://h/a"));
             connection *cb = conn_for("test://h/b");
             EXPECT_FALSE(cb->running);
             EXPECT_EQ(cb->state, ST_QUEUED);
             EXPECT_EQ(b->states.back(), ST_QUEUED);
             EXPECT_FALSE(conn_for("test://h/c")->running);
             // a and d on h, and x on the other host. The limit is counted for each host on its
             // own.
             EXPECT_EQ(scheduler_info(INFO_CONNECTING), 3);
             serve("test://h/d", "d.");
         }},
        {[&] { return d->done() && is_running("test://h/b"); },
         [&] {
             // The place d gave up goes to b, which is ahead of c in the queue although it had
             // been suspended.
             EXPECT_FALSE(conn_for("test://h/c")->running);
             serve("test://h/a", "a.");
         }},
        {[&] { return a->done() && is_running("test://h/c"); },
         [&] {
             serve("test://h/b", "b.");
             serve("test://h/c", "c.");
             serve("test://other/x", "x.");
         }},
        {[&] {
             return all_done({a, b, c, d, other});
         },
         nullptr},
    });
    for (probe *p : {a, b, c, d, other})
        EXPECT_EQ(p->stat.state, ST_OK);
    // Six starts for five requests: b is there twice because its suspended connection was begun
    // afresh.
    EXPECT_EQ(started, (std::vector<std::string>{"test://h/a", "test://h/b",
                                                 "test://other/x", "test://h/d",
                                                 "test://h/b", "test://h/c"}));
    EXPECT_EQ(cached_text("test://h/b"), "b");
}

// With one place in all, a takes it. b waits although its host is idle, and c, which has no
// requester at all, is dropped when it cannot start.
TEST_F(sched_test, connection_limit_and_requests_nobody_waits_for)
{
    max_connections = 1;
    probe *a, *b, *c;
    run_script({
        {[] { return true; },
         [&] {
             a = &fetch("test://h1/a", 0);
             b = &fetch("test://h2/b", 0);
             c = &fetch("test://h3/c", PRIORITY_CANCEL);
         }},
        {[] { return is_running("test://h1/a"); },
         [&] {
             // Nobody waits for c and it could not start: already gone.
             EXPECT_EQ(c->stat.state, ST_INTERRUPTED);
             EXPECT_EQ(c->states.back(), ST_INTERRUPTED);
             EXPECT_EQ(scheduler_info(INFO_COUNT), 2);
             EXPECT_FALSE(conn_for("test://h2/b")->running);
             // Queued and cancelled: gone at the next run of the queue.
             change_connection(&b->stat, nullptr, PRIORITY_CANCEL);
         }},
        {[] { return scheduler_info(INFO_COUNT) == 1; },
         [&] {
             EXPECT_EQ(b->stat.state, ST_INTERRUPTED);
             serve("test://h1/a", "a.");
         }},
        {[&] { return a->done(); }, nullptr},
    });
    EXPECT_EQ(a->stat.state, ST_OK);
    EXPECT_EQ(handler_runs, 1);
}

// The setting counts runs, the first one included: 3 gives three runs and 1 gives no second try.
// "fail-once" sets unrestartable to 2 and so runs once even with 3 allowed.
TEST_F(sched_test, failures_are_retried_until_the_tries_are_used_up)
{
    struct {
        const char *url;
        int retries;
        int runs;
    } const cases[] = {
        {"test://h/fail", 3, 3},
        {"test://h/fail", 1, 1},
        {"test://h/fail-once", 3, 1},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(std::string(tc.url) + " retries " +
                     std::to_string(tc.retries));
        retries = tc.retries;
        handler_runs = 0;
        probe *p;
        run_script({
            {[] { return true; }, [&] { p = &fetch(tc.url, 0); }},
            {[&] { return p->done(); }, nullptr},
        });
        EXPECT_EQ(handler_runs, tc.runs);
        EXPECT_EQ(p->stat.state, ST_READ_ERROR);
        EXPECT_EQ(english_text(status_text(p->stat.state)),
                  std::string("Error reading from socket"));
        // A single run is never retried, so last_error is checked only where an earlier try had
        // failed.
        if (tc.runs > 1) {
            EXPECT_EQ(p->stat.last_error, ST_READ_ERROR);
        }
    }
}

// An idle socket serves another request only if user, host and port all agree. The path plays no
// part: "ka-auto-2" takes the socket that "ka-auto" left.
TEST_F(sched_test, idle_sockets_are_reused_for_the_same_server_only)
{
    struct {
        const char *next;
        int reused;
    } const cases[] = {
        {"test://h/ka-auto-2", 1},
        {"test://u@h/ka-auto", 0},
        {"test://h:8/ka-auto", 0},
        {"test://other/ka-auto", 0},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.next);
        sockets_reused = 0;
        probe *first, *second;
        run_script({
            {[] { return true; },
             [&] { first = &fetch("test://h/ka-auto", 0); }},
            {[&] { return first->done(); },
             [&] {
                 EXPECT_EQ(first->stat.state, ST_OK);
                 EXPECT_EQ(scheduler_info(INFO_IDLE_SOCKETS), 1);
                 second = &fetch(tc.next, 0);
             }},
            {[&] { return second->done(); }, nullptr},
        });
        EXPECT_EQ(second->stat.state, ST_OK);
        EXPECT_EQ(sockets_reused, tc.reused);
        // Both loads end with their socket kept alive. If the second took the first one's socket
        // there is one (2 - 1), otherwise there are two.
        EXPECT_EQ(scheduler_info(INFO_IDLE_SOCKETS), 2 - tc.reused);
        // Drops the idle sockets as well, or the next case would start with some left over.
        conn_abort_all();
        EXPECT_EQ(scheduler_info(INFO_IDLE_SOCKETS), 0);
        cache_shrink(true); // Or the next round is answered from it.
    }
}

// The idle socket matches the new request in every respect but has been hung up on, so a new pair
// has to be made. "auto" lacks "ka", so no idle socket is left at the end.
TEST_F(sched_test, idle_socket_closed_by_the_server_is_discarded)
{
    probe *first, *second;
    run_script({
        {[] { return true; }, [&] { first = &fetch("test://h/ka-auto", 0); }},
        {[&] { return first->done(); },
         [&] {
             ASSERT_GE(last_idle_socket, 0);
             close_server(last_idle_socket);
             second = &fetch("test://h/auto", 0);
         }},
        {[&] { return second->done(); }, nullptr},
    });
    EXPECT_EQ(second->stat.state, ST_OK);
    EXPECT_EQ(sockets_reused, 0);
    EXPECT_EQ(scheduler_info(INFO_IDLE_SOCKETS), 0);
}

// Modes 0 and 1 accept a complete entry; 2 and 3 go to the server even so. An incomplete entry is
// continued in mode 1 from its 3 stored bytes (pos 3), but mode 2 starts again from 0.
TEST_F(sched_test, complete_cache_entry_answers_before_fetch_returns)
{
    cache_entry_rec *e = nullptr;
    ASSERT_EQ(cache_get_or_create(as_bytes("test://h/cached"), &e), 0);
    ASSERT_EQ(cache_add_data(e, 0, as_bytes("abc"), 3), 1);
    struct {
        int mode;
        bool incomplete;
        bool from_cache;
        int pos;
    } const cases[] = {
        {0, false, true, 0},  {1, false, true, 0}, {2, false, false, 0},
        {3, false, false, 0}, {1, true, false, 3}, {2, true, false, 0},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE("mode " + std::to_string(tc.mode) +
                     (tc.incomplete ? " incomplete" : ""));
        // All cases share one entry, so the flag is set anew for each.
        e->incomplete = tc.incomplete;
        probe &p = fetch("test://h/cached", 0, tc.mode);
        if (tc.from_cache) {
            // The loop has not run since the request, so this one call was made from inside
            // fetch_url().
            EXPECT_EQ(p.states, std::vector<int>{ST_OK});
            EXPECT_EQ(p.stat.cache_entry, e);
            EXPECT_EQ(p.stat.conn, nullptr);
            EXPECT_EQ(scheduler_info(INFO_COUNT), 0);
        } else {
            EXPECT_EQ(p.states, std::vector<int>{ST_QUEUED});
            ASSERT_NE(p.stat.conn, nullptr);
            EXPECT_EQ(p.stat.conn->pos, tc.pos);
            EXPECT_EQ(p.stat.conn->cache_mode, tc.mode);
            // Ends the connection before its handler has run. The entry keeps its three bytes for
            // the next case, which also starts with an empty queue.
            conn_abort_all();
            EXPECT_EQ(p.stat.state, ST_INTERRUPTED);
        }
    }
    run_deferred_calls();
}

TEST_F(sched_test, schemes_without_a_handler_end_with_bad_url)
{
    std::vector<probe *> ps;
    const char *urls[] = {"user:x", "mailto:a@b", "test://h"};
    run_script({
        {[] { return true; },
         [&] {
             for (const char *url : urls)
                 ps.push_back(&fetch(url, 0));
         }},
        {[&] {
             for (probe *p : ps)
                 if (!p->done())
                     return false;
             return true;
         },
         nullptr},
    });
    for (std::size_t i = 0; i < ps.size(); i++) {
        SCOPED_TRACE(urls[i]);
        EXPECT_EQ(ps[i]->stat.state, ST_BAD_URL);
        EXPECT_EQ(english_text(status_text(ps[i]->stat.state)),
                  std::string("Bad URL syntax"));
    }
    EXPECT_EQ(handler_runs, 0);
}

// Each case sets the time-out that should apply to 0 and the other to 1000. If the wrong one were
// used, the script's watchdog would fire first. "unr" selects the second by setting unrestartable
// to 1.
TEST_F(sched_test, nothing_received_within_the_time_out_retries)
{
    // A time-out of 0 s fires on the next turn of the loop.
    struct {
        const char *url;
        int normal, unrestartable;
    } const cases[] = {
        {"test://h/wait", 0, 1000},
        {"test://h/unr", 1000, 0},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.url);
        retries = 2;
        receive_timeout = tc.normal;
        unrestartable_receive_timeout = tc.unrestartable;
        handler_runs = 0;
        probe *p;
        run_script({
            {[] { return true; }, [&] { p = &fetch(tc.url, 0); }},
            {[&] { return p->done(); }, nullptr},
        });
        EXPECT_EQ(p->stat.state, ST_RECEIVE_TIMEOUT);
        // A time-out is retried like any other failure, up to the two runs allowed.
        EXPECT_EQ(handler_runs, 2);
    }
}

TEST_F(sched_test, progress_follows_the_transfer)
{
    probe *p;
    connection *c = nullptr;
    run_script({
        {[] { return true; }, [&] { p = &fetch("test://h/big", 0); }},
        {[] { return is_running("test://h/big"); },
         [&] {
             c = conn_for("test://h/big");
             // The requester sees the connection's own record, not a copy, so the pointer is good
             // only as long as the connection is.
             EXPECT_EQ(p->stat.progress, &c->progress);
             EXPECT_EQ(c->progress.valid, 0);
             serve("test://h/big", "0123456789");
         }},
        {[&] { return c->received == 10; },
         [&] {
             const struct progress &pr = c->progress;
             EXPECT_EQ(pr.valid, 1);
             EXPECT_GE(pr.timer, 0);
             EXPECT_EQ(pr.loaded, 10);
             // No length is known yet, which is shown as -1 and not as 0.
             EXPECT_EQ(pr.size, -1);
             EXPECT_EQ(scheduler_info(INFO_TRANSFERRING), 1);
             c->expected_length = 5; // Less than arrived: pos wins.
             serve("test://h/big", "abcde");
         }},
        {[&] { return c->received == 15 && c->progress.loaded == 15; },
         [&] {
             const struct progress &pr = c->progress;
             // The announced 5 is less than the 15 bytes that have arrived, so the size is raised
             // to 15.
             EXPECT_EQ(pr.size, 15);
             EXPECT_EQ(pr.pos, 15);
             int sum = 0;
             for (int slot : pr.window_slots)
                 sum += slot;
             // The total is kept next to the slots of the window and must agree with their sum: 10
             // + 5 bytes, all recent enough to count.
             EXPECT_EQ(pr.recent_bytes, sum);
             EXPECT_EQ(pr.recent_bytes, 15);
             EXPECT_LT(pr.window_ms, 5000);
             EXPECT_GE(pr.elapsed, 0);
             serve("test://h/big", ".");
         }},
        {[&] { return p->done(); }, nullptr},
    });
    EXPECT_EQ(p->stat.state, ST_OK);
    // Cleared at the end, since the record it pointed to goes with the connection.
    EXPECT_EQ(p->stat.progress, nullptr);
    EXPECT_EQ(cached_text("test://h/big"), "0123456789abcde");
}

// A detached transfer is no longer found by its URL and gives up the bytes its requester has
// already read. That lets a large body pass through without being kept whole.
TEST_F(sched_test, detached_transfer_leaves_the_cache_and_frees_what_was_read)
{
    memory_cache_size = 400; // Anything from 100 bytes on is large.
    probe *p, *again;
    connection *c = nullptr;
    cache_entry_rec *e = nullptr;
    std::string body(200, 'x');
    run_script({
        {[] { return true; }, [&] { p = &fetch("test://h/big", 0); }},
        {[] { return is_running("test://h/big"); },
         [&] {
             c = conn_for("test://h/big");
             serve("test://h/big", body.c_str());
         }},
        {[&] { return c->received == 200; },
         [&] {
             e = c->cache;
             ASSERT_NE(e, nullptr);
             EXPECT_EQ(cache_info(INFO_LOADING), 1);
             // A collection keeps an entry that is being filled.
             cache_shrink(true);
             EXPECT_EQ(cache_info(INFO_COUNT), 1);
             // The first 150 of the 200 bytes are given up, which leaves 50 stored, in a fragment
             // that now begins at offset 150. The entry's URL is emptied, so a lookup cannot find
             // it.
             detach_request(&p->stat, 150);
             EXPECT_EQ(c->detached, 1);
             EXPECT_EQ(e->url[0], 0);
             EXPECT_EQ(e->stored_bytes, 50);
             EXPECT_EQ(list_entry<fragment>(e->fragments.next)->offset, 150);
             // A new request for the URL does not join it.
             again = &fetch("test://h/big", 0);
             EXPECT_NE(again->stat.conn, c);
             // A second call on a detached transfer just frees more: everything up to 200, so
             // nothing is left.
             detach_request(&p->stat, 200);
             EXPECT_EQ(e->stored_bytes, 0);
             change_connection(&p->stat, nullptr, PRIORITY_CANCEL);
             // The detached connection ends as soon as its requester leaves, since its data could
             // serve nobody else. The one left is the new request, so conn_for() below can only
             // find that.
             EXPECT_EQ(scheduler_info(INFO_COUNT), 1);
         }},
        {[] { return is_running("test://h/big"); },
         [] { serve("test://h/big", "y."); }},
        {[&] { return again->done(); }, nullptr},
    });
    EXPECT_EQ(again->stat.state, ST_OK);
    EXPECT_EQ(cached_text("test://h/big"), "y");
}

// Two separate reasons to refuse: first the transfer is small, then, once 1000 bytes are expected,
// it is large but has a second requester, who still needs the start.
TEST_F(sched_test, detach_keeps_shared_and_small_transfers_in_the_cache)
{
    memory_cache_size = 400;
    probe *a, *b;
    connection *c = nullptr;
    run_script({
        {[] { return true; },
         [&] {
             a = &fetch("test://h/f", 0);
             b = &fetch("test://h/f", 0);
         }},
        {[] { return is_running("test://h/f"); },
         [&] {
             c = conn_for("test://h/f");
             serve("test://h/f", "0123456789");
         }},
        {[&] { return c->received == 10; },
         [&] {
             detach_request(&a->stat, 5); // Small: stays.
             EXPECT_EQ(c->detached, 0);
             c->expected_length = 1000;
             detach_request(&a->stat, 5); // Two requesters: stays.
             EXPECT_EQ(c->detached, 0);
             // Neither call freed the first 5 bytes: all 10 are still there.
             EXPECT_EQ(c->cache->stored_bytes, 10);
             serve("test://h/f", ".");
         }},
        {[&] { return a->done() && b->done(); }, nullptr},
    });
    EXPECT_EQ(cached_text("test://h/f"), "0123456789");
}

// The background abort takes just the connection without a requester. The full abort then takes
// the other, and its requester is told through end_fn.
TEST_F(sched_test, abort_all_and_background_interrupt_requests)
{
    probe *a, *bg;
    run_script({
        {[] { return true; },
         [&] {
             a = &fetch("test://h/a", 0);
             bg = &fetch("test://h/bg", PRIORITY_CANCEL);
         }},
        {[] { return is_running("test://h/a") && is_running("test://h/bg"); },
         [&] {
             // A running connection nobody waits for runs on until this.
             conn_abort_background();
             EXPECT_EQ(bg->stat.state, ST_INTERRUPTED);
             EXPECT_EQ(scheduler_info(INFO_COUNT), 1);
             conn_abort_all();
             EXPECT_EQ(a->stat.state, ST_INTERRUPTED);
             EXPECT_EQ(a->states.back(), ST_INTERRUPTED);
             EXPECT_EQ(scheduler_info(INFO_COUNT), 0);
         }},
    });
}

// A transfer left behind runs on into the cache, unless it has grown past
// what the cache could keep: then it is stopped (a page that never ends
// would otherwise fill the memory).
TEST_F(sched_test, a_left_transfer_stops_once_the_cache_could_not_keep_it)
{
    memory_cache_size = 400;
    probe *small, *endless;
    run_script({
        {[] { return true; },
         [&] {
             small = &fetch("test://h/small", 0);
             endless = &fetch("test://h/endless", 0);
         }},
        {[] {
             return is_running("test://h/small") &&
                    is_running("test://h/endless");
         },
         [&] {
             serve("test://h/small", "abc");
             // No "." is ever sent for this one, so the count can reach 0 only if the scheduler
             // stops it.
             serve("test://h/endless", std::string(300, 'e').c_str());
         }},
        {[] {
             return conn_for("test://h/small")->received == 3 &&
                    conn_for("test://h/endless")->received == 300;
         },
         [&] {
             change_connection(&small->stat, nullptr, PRIORITY_CANCEL);
             change_connection(&endless->stat, nullptr, PRIORITY_CANCEL);
             serve("test://h/small", "def.");
             // serve() needs the connection to be there still, so 300 bytes of a possible 400 do
             // not stop it when its requester leaves. These 200 more make it 500, and that does.
             serve("test://h/endless", std::string(200, 'e').c_str());
         }},
        {[] { return scheduler_info(INFO_COUNT) == 0; }, nullptr},
    });
    EXPECT_EQ(cached_text("test://h/small"), "abcdef");
}

TEST_F(sched_test, status_texts_come_from_the_table)
{
    struct {
        int state;
        const char *text;
    } const cases[] = {
        {ST_QUEUED, "Waiting in queue"},
        {ST_TRANSFERRING, "Transferring"},
        {ST_WAIT_REDIRECT, "Waiting for redirect confirmation"},
        {ST_OK, "OK"},
        {ST_HTTP_100, "HTTP 100 (\?\?\?)"},
        {ST_FTP_FILE_NOT_FOUND, "File not found"},
        {ST_SSL_ERROR, "SSL error"},
        {8, "Unknown error"},
        {-1500, "Unknown error"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.state);
        EXPECT_STREQ(english_text(status_text(tc.state)), tc.text);
    }
    // States from -1 to -998 are negated errno values, like those the test protocol sets. Their
    // text does not come from the table, so the result is 0.
    EXPECT_EQ(status_text(-1), 0);
    EXPECT_EQ(status_text(-998), 0);
}

// Two requests for one URL, the second more important, so that joining a connection and changing
// its priority are tried under failure too. fetch() is not used because it insists on success.
TEST_F(sched_test, running_out_of_memory_ends_the_request_cleanly)
{
    probe &p = probes.emplace_back();
    p.stat.end_fn = record_state;
    p.stat.end_data = &p;
    probe &q = probes.emplace_back();
    q.stat.end_fn = record_state;
    q.stat.end_data = &q;
    for_each_allocation_failure(
        [&] {
            // The same two records serve every round, so the states of the round before are
            // cleared.
            p.states.clear();
            q.states.clear();
            int r =
                fetch_url(as_bytes("test://h/auto"), nullptr, &p.stat, 1, 1);
            int s =
                fetch_url(as_bytes("test://h/auto"), nullptr, &q.stat, 0, 1);
            run_deferred_calls();
            // A refused request must leave the reason in its record. An accepted one may still
            // fail later, which the second function covers.
            if (r) {
                EXPECT_EQ(p.stat.state, ST_OUT_OF_MEMORY);
            }
            if (s) {
                EXPECT_EQ(q.stat.state, ST_OUT_OF_MEMORY);
            }
            conn_abort_all();
            run_deferred_calls();
        },
        [&] {
            // Below zero means finished. Whichever allocation failed, both requests must have
            // ended, been told at least once and left nothing on the queue.
            EXPECT_LT(p.stat.state, 0);
            EXPECT_LT(q.stat.state, 0);
            EXPECT_FALSE(p.states.empty());
            EXPECT_FALSE(q.states.empty());
            EXPECT_EQ(scheduler_info(INFO_COUNT), 0);
        });
}

TEST_F(sched_test, queue_found_out_of_order_is_sorted_again)
{
    probe &a = fetch("test://h/a", 0);
    probe &b = fetch("test://h/b", 1);
    // Behind the scheduler's back: a becomes less important than b.
    a.stat.conn->pri_count[0] = 0;
    a.stat.conn->pri_count[2] = 1;
    a.stat.priority = 2;
    run_deferred_calls();
    list_anchor *q = queue_anchor();
    ASSERT_FALSE(list_is_empty(q));
    // The next run of the queue puts b (1) at the front and a (2) at the back.
    EXPECT_EQ(list_entry<connection>(q->next), b.stat.conn);
    EXPECT_EQ(list_entry<connection>(q->prev), a.stat.conn);
}

using sched_death_test = sched_test;

// Each case breaks one rule of the queue: a connection has an owner, an interrupted one is not on
// it, the running ones match the stored count, and a requester's priority has been counted.
TEST_F(sched_death_test, inconsistent_queue_is_an_internal_error)
{
    struct {
        const char *message;
        // A plain function pointer is enough because the lambdas capture nothing. The messages are
        // patterns, hence the escaped brackets.
        void (*corrupt)(load_status *stat);
    } const cases[] = {
        {"connection has no owner",
         [](load_status *s) { s->conn->pri_count[0] = 0; }},
        {"interrupted connection on queue \\(conn test://h/x, state -1001\\)",
         [](load_status *s) { s->conn->state = ST_INTERRUPTED; }},
        {"bad number of active connections \\(counted 1, stored 0\\)",
         [](load_status *s) { s->conn->running = 1; }},
        {"priority counter underflow",
         [](load_status *s) {
             s->priority = 3;
             change_connection(s, nullptr, 0);
         }},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.message);
        // The statement runs in a child process, so the damaged queue dies with it and the next
        // case starts from a sound one.
        EXPECT_DEATH(
            {
                probe &p = fetch("test://h/x", 0);
                tc.corrupt(&p.stat);
                run_deferred_calls();
            },
            tc.message);
    }
}

TEST_F(sched_death_test, misuse_is_an_internal_error)
{
    // A load_status can follow one load at a time: using it again before that has ended is
    // refused, and the message names the URL it still belongs to.
    EXPECT_DEATH(
        {
            probe &p = fetch("test://h/x", 0);
            (void)fetch_url(as_bytes("test://h/y"), nullptr, &p.stat, 0, 1);
        },
        "status already assigned to 'test://h/x'");
    EXPECT_DEATH(change_connection(nullptr, nullptr, 0),
                 "change_connection: oldstat == NULL");
    EXPECT_DEATH((void)scheduler_info(INFO_SIZE),
                 "scheduler_info: bad request");
    // An entry that a connection is filling must not be deleted, or the connection would go on
    // writing to it. Setting conn->cache by hand is enough to make it count as loading.
    EXPECT_DEATH(
        {
            probe &p = fetch("test://h/x", 0);
            cache_entry_rec *e = nullptr;
            (void)cache_get_or_create(as_bytes("test://h/x"), &e);
            p.stat.conn->cache = e;
            cache_delete(e);
        },
        "deleting loading cache entry");
}
