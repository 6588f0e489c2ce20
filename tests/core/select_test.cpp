// The event loop: timers, deferred calls, descriptor handlers and signals,
// driven through event_loop_run itself.
#include "core/select.h"
#include "support/leak_check.h"

#include <csignal>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::string trace;
int watchdog_id = -1;

void
watchdog_fired(void *)
{
    watchdog_id = -1;
    ADD_FAILURE() << "event loop test did not finish in time";
    loop_terminate = true;
}

void
stop_loop(void *)
{
    if (watchdog_id >= 0)
        timer_kill(watchdog_id);
    watchdog_id = -1;
    loop_terminate = true;
}

// Runs the loop with `setup` as its start-up, guarded by a watchdog so a
// test that never ends its loop fails instead of hanging.
template <class F>
void
run_loop(F setup)
{
    static F *current;
    current = &setup;
    trace.clear();
    loop_terminate = false;
    event_loop_run(
        [](void *) {
            watchdog_id = timer_add(5000, watchdog_fired, nullptr);
            (*current)();
        },
        nullptr);
    if (watchdog_id >= 0) {
        timer_kill(watchdog_id);
        watchdog_id = -1;
    }
    loop_terminate = false;
}

void
note(void *data)
{
    trace += static_cast<const char *>(data);
}

} // namespace

using select_test = leak_checked;

TEST_F(select_test, empty_loop_returns_at_once)
{
    loop_terminate = false;
    int before = get_time_ms();
    event_loop_run([](void *) {}, nullptr);
    EXPECT_LT(ms_between(get_time_ms(), before), 1000);
}

TEST_F(select_test, timers_run_by_interval_and_newest_first_when_equal)
{
    run_loop([] {
        (void)timer_add(30, note, const_cast<char *>("c"));
        (void)timer_add(10, note, const_cast<char *>("a"));
        (void)timer_add(10, note, const_cast<char *>("b"));
        (void)timer_add(20, note, const_cast<char *>("x"));
        int killed = timer_add(15, note, const_cast<char *>("k"));
        timer_kill(killed);
        (void)timer_add(40, stop_loop, nullptr);
    });
    EXPECT_EQ(trace, "baxc");
}

TEST_F(select_test, zero_ms_timer_from_a_callback_runs_in_the_same_pass)
{
    // The 0 ms timer must run before anything that waits in select(): the
    // pipe is already readable, so a turn through select() would run the
    // read handler first.
    static int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    run_loop([] {
        (void)timer_add(
            0,
            [](void *) {
                trace += "t";
                (void)timer_add(0, note, const_cast<char *>("z"));
                set_handlers(
                    fds[0],
                    [](void *) {
                        trace += "r";
                        set_handlers(fds[0], nullptr, nullptr, nullptr,
                                     nullptr);
                        stop_loop(nullptr);
                    },
                    nullptr, nullptr, nullptr);
            },
            nullptr);
    });
    EXPECT_EQ(trace, "tzr");
    close(fds[0]);
    close(fds[1]);
}

TEST_F(select_test, deferred_calls_are_deduplicated_and_run_oldest_first)
{
    run_loop([] {
        EXPECT_EQ(defer_call(note, const_cast<char *>("a")), 0);
        EXPECT_EQ(defer_call(note, const_cast<char *>("b")), 0);
        EXPECT_EQ(defer_call(note, const_cast<char *>("a")), 0);
        EXPECT_EQ(defer_call(
                      [](void *) {
                          trace += "c";
                          // Registered while running: same pass, after.
                          (void)defer_call(note, const_cast<char *>("d"));
                      },
                      nullptr),
                  0);
        EXPECT_EQ(trace, ""); // Nothing runs before start-up returns.
        (void)timer_add(0, stop_loop, nullptr);
    });
    EXPECT_EQ(trace, "abcd");
}

TEST_F(select_test, handler_removed_mid_turn_is_not_called)
{
    // One end of a socket pair with a byte waiting is readable and
    // writable in the same turn.
    static int sv[2];
    static int fd;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    fd = sv[0];
    run_loop([] {
        set_handlers(
            fd,
            [](void *) {
                trace += "r";
                // Drop the write handler; select() already said writable.
                set_handlers(
                    fd, [](void *) { trace += "R"; }, nullptr, nullptr,
                    nullptr);
                (void)timer_add(20, stop_loop, nullptr);
            },
            [](void *) { trace += "w"; }, nullptr, nullptr);
    });
    set_handlers(fd, nullptr, nullptr, nullptr, nullptr);
    // The read handler ran once, the write handler never; the new read
    // handler runs on later turns while the byte stays unread.
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace[0], 'r');
    EXPECT_EQ(trace.find('w'), std::string::npos);
    close(sv[0]);
    close(sv[1]);
}

TEST_F(select_test, handlers_and_timers_are_counted)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    auto nop = [](void *) {};
    int files = event_loop_info(INFO_COUNT);
    set_handlers(fds[0], nop, nullptr, nullptr, nullptr);
    set_handlers(fds[1], nullptr, nop, nop, nullptr);
    EXPECT_EQ(event_loop_info(INFO_COUNT), files + 2);
    EXPECT_EQ(get_handler(fds[1], HANDLER_WRITE),
              reinterpret_cast<void *>(+nop));
    EXPECT_EQ(get_handler(fds[1], HANDLER_READ), nullptr);
    set_handlers(fds[0], nullptr, nullptr, nullptr, nullptr);
    set_handlers(fds[1], nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(event_loop_info(INFO_COUNT), files);

    int timers = event_loop_info(INFO_TIMERS);
    int id = timer_add(1000, nop, nullptr);
    EXPECT_EQ(event_loop_info(INFO_TIMERS), timers + 1);
    timer_kill(id);
    EXPECT_EQ(event_loop_info(INFO_TIMERS), timers);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(select_test, signal_function_runs_from_the_loop)
{
    run_loop([] {
        signal_install(
            SIGUSR1,
            [](void *) {
                trace += "s";
                stop_loop(nullptr);
            },
            nullptr, false);
        raise(SIGUSR1);
        trace += "after-raise,"; // Not critical: nothing ran yet.
    });
    signal_install(SIGUSR1, nullptr, nullptr, false);
    EXPECT_EQ(trace, "after-raise,s");
}

using select_death_test = leak_checked;

TEST_F(select_death_test, misuse_is_an_internal_error)
{
    auto nop = [](void *) {};
    EXPECT_DEATH(set_handlers(300, nop, nullptr, nullptr, nullptr),
                 "set_handlers: handle 300 >= FD_SETSIZE 256");
    EXPECT_DEATH((void)get_handler(3, 7), "get_handler: bad type 7");
    EXPECT_DEATH(signal_install(40, nop, nullptr, false),
                 "bad signal number: 40");
    EXPECT_DEATH(
        {
            loop_terminate = false;
            static int id;
            event_loop_run(
                [](void *) {
                    id = timer_add(
                        0, [](void *) { timer_kill(id); }, nullptr);
                },
                nullptr);
        },
        "trying to kill nonexisting timer");
}
