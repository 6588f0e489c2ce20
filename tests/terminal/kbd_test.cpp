// The input side in the event loop: the initial block, keys split across
// reads and the escape timer, the queue towards a slow terminal, the ends
// of the keyboard and of the terminal, the stream of a terminal of another
// instance with its commands, raw mode on a pseudo-terminal, blocking, the
// console given back before a fatal message and on a crash, and the
// characters of a UTF-8 console in the terminal's code page.
#include "document/charsets.h"
#include "kbd_harness.h"
#include "support/leak_check.h"
#include "terminal/os_dep.h"
#include "terminal_harness.h"

#include "support/test_files.h"
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <pty.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

using namespace std::string_literals;

namespace {

// Collects bytes until read gives 0 or fails, so the descriptor has to be non-blocking: on a
// blocking one the loop would hang after the last byte. End of file sets *closed, but an empty
// pipe leaves it as it was, so the caller starts it at false.
std::string
read_available(int fd, bool *closed = nullptr)
{
    std::string s;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            s.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0 && closed)
            *closed = true;
        return s;
    }
}

// Bytes waiting in a pipe.
int
unread(int fd)
{
    // Stays 0 if the ioctl fails, so a failure looks like an empty pipe.
    int n = 0;
    ioctl(fd, FIONREAD, &n);
    return n;
}

// The events after the initial block, as text.
std::vector<std::string>
events_after_init(const std::string &raw)
{
    // Skips the header and the n bytes of data behind it, n being the header's last four bytes:
    // with "hello" as data, events begin at INIT_HEADER_SIZE + 5. A header that has not fully
    // arrived gives no events.
    std::vector<std::string> out;
    std::size_t at = 0;
    if (raw.size() >= static_cast<std::size_t>(INIT_HEADER_SIZE)) {
        std::int32_t n;
        std::memcpy(&n, raw.data() + INIT_HEADER_SIZE - 4, sizeof n);
        at = static_cast<std::size_t>(INIT_HEADER_SIZE + n);
    } else {
        return out;
    }
    // An event cut off at the end of raw is left out. Callers parse the whole stream again after
    // more bytes came, so it shows up then.
    for (; at + sizeof(event_wire) <= raw.size(); at += sizeof(event_wire)) {
        event_wire w;
        std::memcpy(&w, raw.data() + at, sizeof w);
        out.push_back(event_text(w));
    }
    return out;
}

class input_side_test;
// The loop's callbacks are static functions registered with a null argument, so they reach the
// running test through this pointer. It is valid from SetUp to TearDown.
input_side_test *current;

// The input side between pipes: the test types into `keys`, reads the
// events from `events` and what the console got from `screen`. run()
// turns the event loop until `done` holds, calling `step` every
// millisecond; a watchdog fails a run that does not end.
class input_side_test : public leak_checked {
  protected:
    scoped_env env;
    int keys[2] = {-1, -1};
    int events[2] = {-1, -1}; // [1] is the input side's, closed by it.
    int screen[2] = {-1, -1};
    // Set once input_start has succeeded. From then on events[1] belongs to the input side, and
    // close_pipes must not close it.
    bool started = false;
    bool remote = false; // events is a socket that also carries the
                         // terminal's output, as for another instance.
    bool watch_events = true;
    // All bytes read from events since open_pipes, the initial block included, which is why got()
    // can parse them from the start each time.
    std::string raw_events;
    bool events_closed = false;
    std::string screen_bytes;
    // Runs inside the event loop, after the handlers and the watchdog are set, and before the
    // first step.
    std::function<void()> on_start = [] {};
    std::function<void()> step = [] {};
    std::function<bool()> done = [] { return false; };
    // Timer ids, -1 when no timer is pending. A timer that fires clears its id first, so run()
    // kills only timers that still exist.
    int watchdog = -1;
    int stepper = -1;
    bool timed_out = false;

    // The pipes have no window size, so COLUMNS and LINES supply the 80 by 25 the tests expect.
    // SIGPIPE is ignored so that writing to a pipe whose reader has closed fails with an error
    // instead of killing the test program.
    void SetUp() override
    {
        leak_checked::SetUp();
        current = this;
        env.set("COLUMNS", "80");
        env.set("LINES", "25");
        env.set("LANG", "C.UTF-8");
        env.set("LC_ALL", std::nullopt);
        env.set("LC_CTYPE", std::nullopt);
        env.set("TERM", "xterm-test");
        std::signal(SIGPIPE, SIG_IGN);
        open_pipes();
    }

    // Every end is non-blocking: read_available relies on it to stop, and one test fills a pipe
    // until write refuses. The recorded bytes are cleared too, so a test can call close_pipes and
    // open_pipes between cases and start afresh.
    void open_pipes()
    {
        ASSERT_EQ(pipe2(keys, O_CLOEXEC | O_NONBLOCK), 0);
        ASSERT_EQ(pipe2(screen, O_CLOEXEC | O_NONBLOCK), 0);
        if (remote) {
            // A socket pair works both ways: the test reads events from events[0] and writes
            // terminal output into the same end.
            ASSERT_EQ(
                socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, events), 0);
            set_nonblocking(events[0]);
            set_nonblocking(events[1]);
        } else {
            ASSERT_EQ(pipe2(events, O_CLOEXEC | O_NONBLOCK), 0);
        }
        started = false;
        raw_events.clear();
        screen_bytes.clear();
        events_closed = false;
    }

    // The input side is freed while the descriptors are still open, because it writes the
    // console's end sequence on its way out. After that events[1] is closed here only if no input
    // side took it over; the loop merely sets it to -1.
    void close_pipes()
    {
        input_free_all();
        if (!started && events[1] >= 0)
            close(events[1]);
        for (int *fd : {&keys[0], &keys[1], &events[0], &screen[0], &screen[1],
                        &events[1]}) {
            if (*fd >= 0 && fd != &events[1])
                close(*fd);
            *fd = -1;
        }
    }

    void TearDown() override
    {
        // The input side goes before the base class's TearDown, so that what it allocated is
        // already released there. The loop flag is global and would otherwise carry over into the
        // next test.
        close_pipes();
        loop_terminate = false;
        current = nullptr;
        leak_checked::TearDown();
    }

    void start_input(const std::string &data = "", int ctl = -1)
    {
        // For a remote terminal the input side reads its output from the socket that also carries
        // the events. Otherwise the console's own descriptor is passed.
        int sock_in = remote ? events[1] : screen[1];
        ASSERT_EQ(input_start(keys[0], screen[1], sock_in, events[1], ctl,
                              as_bytes(data.c_str()),
                              static_cast<int>(data.size())),
                  0);
        // Not reached when the assertion above fails, since ASSERT_EQ returns from the function;
        // close_pipes then still closes events[1].
        started = true;
    }

    void type(const std::string &bytes)
    {
        ASSERT_EQ(write(keys[1], bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }

    // The terminal's output, for the input side of another instance.
    void send_output(const std::string &bytes)
    {
        ASSERT_EQ(write(events[0], bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }

    std::vector<std::string> got() const
    {
        return events_after_init(raw_events);
    }

    // Called after each callback that may have changed something, so the loop ends in the turn in
    // which the condition first holds.
    static void check_done()
    {
        if (current->done())
            loop_terminate = true;
    }

    static void events_ready(void *)
    {
        current->raw_events +=
            read_available(current->events[0], &current->events_closed);
        // A descriptor at end of file stays readable, so a handler left on it would be called
        // again and again.
        if (current->events_closed)
            set_handlers(current->events[0], nullptr, nullptr, nullptr,
                         nullptr);
        check_done();
    }

    void watch_events_now()
    {
        set_handlers(events[0], events_ready, nullptr, nullptr, nullptr);
    }

    static void screen_ready(void *)
    {
        current->screen_bytes += read_available(current->screen[0]);
        check_done();
    }

    static void stepped(void *)
    {
        // The timer that called this is spent and its id no longer valid. A new one is added below
        // only while the loop goes on, which leaves nothing behind for the usual end of a run.
        current->stepper = -1;
        current->step();
        check_done();
        if (!loop_terminate)
            current->stepper = timer_add(1, stepped, nullptr);
    }

    static void watchdog_fired(void *)
    {
        current->watchdog = -1;
        current->timed_out = true;
        loop_terminate = true;
    }

    static void loop_started(void *)
    {
        // Ten seconds for the whole run, armed before on_start so that a start that leads nowhere
        // is covered too.
        current->watchdog = timer_add(10000, watchdog_fired, nullptr);
        if (current->watch_events)
            current->watch_events_now();
        set_handlers(current->screen[0], screen_ready, nullptr, nullptr,
                     nullptr);
        current->on_start();
        current->stepper = timer_add(1, stepped, nullptr);
        // The condition may hold already, with no further event to come that would check it.
        check_done();
    }

    void run()
    {
        timed_out = false;
        // Returns once a callback has set loop_terminate, which is reset at once so that the same
        // test can run the loop again.
        event_loop_run(loop_started, nullptr);
        loop_terminate = false;
        for (int *t : {&watchdog, &stepper})
            if (*t >= 0) {
                timer_kill(*t);
                *t = -1;
            }
        // Handlers must not outlive the run, as the descriptors may be closed and their numbers
        // reused. A test may have closed events[0] itself, which then is -1.
        for (int fd : {events[0], screen[0]})
            if (fd >= 0)
                set_handlers(fd, nullptr, nullptr, nullptr, nullptr);
        // Picks up what was written in the last turn after screen_ready ran, such as an end
        // sequence sent just before done() held.
        screen_bytes += read_available(screen[0]);
        EXPECT_FALSE(timed_out) << "the watchdog ended the run";
    }
};

} // namespace

TEST_F(input_side_test, sends_the_initial_block_and_takes_the_console)
{
    on_start = [&] { start_input("hello"); };
    // Events and console bytes come through separate pipes in no fixed order, so both have to be
    // complete.
    done = [&] {
        return raw_events.size() >= INIT_HEADER_SIZE + 5u &&
               screen_bytes.size() >= console_start.size();
    };
    run();
    ASSERT_EQ(raw_events.size(), INIT_HEADER_SIZE + 5u);
    event_wire w;
    // The block opens with an event of kind 0 that carries the size of the console; event_text has
    // no name for it and prints the number.
    std::memcpy(&w, raw_events.data(), sizeof w);
    EXPECT_EQ(event_text(w), "event 0");
    EXPECT_EQ(w.x, 80);
    EXPECT_EQ(w.y, 25);
    const char *p = raw_events.data() + sizeof w;
    // The name field has 16 bytes: "xterm-test" takes 10 and zeros fill the other 6.
    EXPECT_EQ(std::string(p, TERM_NAME_SIZE),
              "xterm-test"s + std::string(6, 0));
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_STREQ(p + TERM_NAME_SIZE, cwd);
    std::int32_t env_bits, len;
    // Behind the name and the working directory come two 32-bit numbers, the environment bits and
    // the length of the data. They are copied out since the buffer gives no alignment.
    std::memcpy(&env_bits, p + TERM_NAME_SIZE + TERM_CWD_SIZE, 4);
    std::memcpy(&len, p + TERM_NAME_SIZE + TERM_CWD_SIZE + 4, 4);
    EXPECT_EQ(env_bits, detect_environment());
    EXPECT_EQ(len, 5);
    EXPECT_EQ(raw_events.substr(INIT_HEADER_SIZE), "hello");
    EXPECT_EQ(screen_bytes, console_start);

    input_free(console_input);
    EXPECT_EQ(console_input, nullptr);
    EXPECT_EQ(read_available(screen[0]), console_end);
    bool closed = false;
    // Reading reaches end of file only if the input side closed events[1], the pipe's one writing
    // end.
    read_available(events[0], &closed);
    EXPECT_TRUE(closed) << "the event stream ends with the console";
}

TEST_F(input_side_test, a_long_terminal_name_is_cut_and_bad_data_refused)
{
    env.set("TERM", "a-terminal-name-longer-than-sixteen");
    on_start = [&] { start_input(); };
    done = [&] { return raw_events.size() >= INIT_HEADER_SIZE + 0u; };
    run();
    // The name follows the first event of 16 bytes. "a-terminal-name-" fills its field exactly, so
    // no terminating zero is left.
    EXPECT_EQ(raw_events.substr(16, 16), "a-terminal-name-");
    input_free_all();
    started = false;
    close_pipes();
    open_pipes();
    error_pause = false;
    // One byte more than allowed. The buffer behind the pointer is far shorter than the length
    // says, so the refusal has to come before the data is read.
    EXPECT_EQ(input_start(keys[0], screen[1], screen[1], events[1], -1,
                          as_bytes("x"), INIT_DATA_MAX + 1),
              -1);
    EXPECT_EQ(console_input, nullptr);
}

TEST_F(input_side_test, keys_split_across_reads_and_the_escape_timer)
{
    // "" between pieces: wait until the decoder is idle (the timer ran
    // out); otherwise the next piece is written as soon as the decoder
    // waits for more.
    struct {
        const char *what;
        std::vector<std::string> pieces;
        // Positions in reports count from 1 and in events from 0: the SGR report 5;3 gives 4,2.
        // X10 adds 32 to the button and to each position, so a space is button 0 and "!" (33) is
        // position 1, which gives 0,0.
        std::vector<std::string> events;
        // Whether the escape timer has to run out for these events. The time is measured only for
        // cases of a single piece, where nothing is written later.
        bool timer;
    } const cases[] = {
        {"ESC, then [A", {"\033", "[A"}, {"Up"}, false},
        {"ESC, then x", {"\033", "x"}, {"Alt-x"}, false},
        {"cut modified key", {"\033[1;", "5C"}, {"Ctrl-Right"}, false},
        {"cut character", {"\xe2", "\x82", "\xac"}, {"U+20AC"}, false},
        {"cut SGR report",
         {"\033[<0;5", ";3M"},
         {"mouse 4,2 left down"},
         false},
        {"cut X10 report", {"\033[M ", "!!"}, {"mouse 0,0 left down"}, false},
        {"Linux F3", {"\033[[", "C"}, {"F3"}, false},
        {"Escape alone", {"\033"}, {"Escape"}, true},
        {"ESC [ [ and a pause", {"\033[["}, {"Escape", "[", "["}, true},
        {"Escape, a pause, x", {"\033", "", "x"}, {"Escape", "x"}, true},
        {"cut character and a pause", {"\xe2\x82", "", "z"}, {"z"}, true},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        std::size_t next = 0;
        bool wait_idle = false;
        int last_write = 0, escape_at = -1;
        on_start = [&] {
            start_input();
            type(tc.pieces[next++]);
            last_write = get_time_ms();
        };
        step = [&] {
            term_input *inp = console_input;
            if (!inp || next == tc.pieces.size())
                return;
            // An empty piece is never written; it only changes what the next piece waits for.
            if (tc.pieces[next].empty()) {
                wait_idle = true;
                next++;
                return;
            }
            // After a pause, idle means the pipe is read, no bytes are held and the timer is off.
            // Otherwise the input side must hold an unfinished sequence with its timer running, so
            // the next piece surely arrives as a continuation.
            bool ready = wait_idle ? unread(keys[0]) == 0 && !inp->key_len &&
                                         inp->timer < 0
                                   : inp->key_len && inp->timer >= 0;
            if (ready) {
                wait_idle = false;
                type(tc.pieces[next++]);
                last_write = get_time_ms();
            }
        };
        done = [&] {
            std::vector<std::string> now = got();
            // Taken once, at the first sight of Escape or of the full list, as the milliseconds
            // since the last write.
            if (escape_at < 0 && !now.empty() &&
                (now[0] == "Escape" || now.size() == tc.events.size()))
                escape_at = ms_between(get_time_ms(), last_write);
            // Having enough events is not the end: the decoder must also hold nothing and have no
            // timer running, or a late extra event would be missed.
            return next == tc.pieces.size() && console_input &&
                   !console_input->key_len && console_input->timer < 0 &&
                   now.size() >= tc.events.size();
        };
        run();
        EXPECT_EQ(got(), tc.events);
        if (tc.timer && tc.pieces.size() == 1) {
            // One millisecond of slack for the rounding of the clock. Without the timer, the first
            // byte would come out at once.
            EXPECT_GE(escape_at, ESCAPE_TIMEOUT_MS - 1)
                << "the first byte stands alone only when the timer ran out";
        }
        close_pipes();
        open_pipes();
    }
}

TEST_F(input_side_test, events_wait_in_the_queue_for_a_slow_terminal)
{
    // The terminal's pipe is full before the console starts: the initial
    // block and the keys wait in the queue until the terminal reads.
    std::size_t junk = 0;
    // Zero bytes stuffed into the pipe until a write fails. Their count in junk is where the
    // initial block will begin in the stream.
    char fill[4096] = {};
    for (;;) {
        ssize_t n = write(events[1], fill, sizeof fill);
        if (n <= 0)
            break;
        junk += static_cast<std::size_t>(n);
    }
    // Nobody reads the pipe until step calls watch_events_now, so it stays full while the keys are
    // typed.
    watch_events = false;
    int phase = 0;
    std::size_t queued = 0;
    on_start = [&] { start_input(); };
    step = [&] {
        if (phase == 0) {
            type("abc");
            // The keys are off the pipe and fully decoded, so their events can only be in the
            // queue.
            phase = 1;
        } else if (phase == 1 && unread(keys[0]) == 0 &&
                   !console_input->key_len) {
            // Taken before reading starts, since the queue shrinks from then on. Expected are the
            // initial block and three events of 16 bytes, 48 in all.
            queued = static_cast<std::size_t>(console_input->out_len);
            EXPECT_NE(get_handler(events[1], HANDLER_WRITE), nullptr);
            watch_events_now();
            phase = 2;
        }
    };
    done = [&] { return raw_events.size() >= junk + INIT_HEADER_SIZE + 48; };
    run();
    EXPECT_EQ(queued, INIT_HEADER_SIZE + 48u);
    // Without the filler cut off, the zeros would be taken for the header.
    EXPECT_EQ(events_after_init(raw_events.substr(junk)),
              (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(console_input->out_len, 0);
    EXPECT_EQ(get_handler(events[1], HANDLER_WRITE), nullptr)
        << "the write handler goes with the last queued byte";
}

TEST_F(input_side_test, the_end_of_the_keyboard_gives_the_console_back)
{
    on_start = [&] { start_input(); };
    step = [&] {
        // Closing the writing end is what the input side sees as end of file. The guard makes it
        // happen once, as step runs every millisecond.
        if (keys[1] >= 0) {
            close(keys[1]);
            keys[1] = -1;
        }
    };
    done = [&] { return events_closed && !console_input; };
    run();
    EXPECT_EQ(console_input, nullptr);
    // Comparing the whole output also shows that the end sequence was written just once.
    EXPECT_EQ(screen_bytes, console_start + console_end);
}

TEST_F(input_side_test, a_terminal_that_went_away_releases_the_console)
{
    watch_events = false;
    on_start = [&] { start_input(); };
    step = [&] {
        // With the reader gone, the key typed next makes the input side write into a broken pipe.
        if (events[0] >= 0) {
            close(events[0]);
            events[0] = -1;
            type("x");
        }
    };
    done = [&] { return !console_input; };
    run();
    EXPECT_EQ(console_input, nullptr);
    EXPECT_EQ(screen_bytes, console_start + console_end);
}

namespace {

class remote_input_test : public input_side_test {
  protected:
    void SetUp() override
    {
        // Set before the base SetUp, because open_pipes chooses there between a pipe and a socket
        // pair.
        remote = true;
        input_side_test::SetUp();
    }
};

// The first line without its newline, or an empty string if the file is not there yet, so it can
// be polled.
std::string
file_text(const std::string &path)
{
    std::ifstream f(path);
    std::string s;
    std::getline(f, s);
    return s;
}

bool
exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

} // namespace

TEST_F(remote_input_test, copies_screen_bytes_and_runs_terminal_functions)
{
    // The resize function is split over three writes; the console cannot
    // be resized from here, so the terminal learns the size it has.
    const std::vector<std::string> pieces = {"abc\0\0"s,
                                             "\0\2"s
                                             "10",
                                             "0,40\0def"s,
                                             "\0\0\0\2"s
                                             "0,40\0"s
                                             "g"};
    // A function is a zero byte, a flag, an empty command ended by a zero, then the code and its
    // text up to the next zero. So abc, def and g are plain output, and the functions between them
    // are 100,40 and 0,40. The literals are broken after \2 because a digit behind it would join
    // the octal escape.
    std::size_t next = 0;
    on_start = [&] { start_input(); };
    step = [&] {
        if (next < pieces.size())
            send_output(pieces[next++]);
    };
    // The g stands behind the second function in the stream, so both functions have been dealt
    // with when it is on the screen.
    done = [&] {
        return screen_bytes == console_start + "abcdefg" && got().size() >= 1;
    };
    run();
    EXPECT_EQ(screen_bytes, console_start + "abcdefg");
    EXPECT_EQ(got(), std::vector<std::string>{"resize 80x25"})
        << "a bad size changes nothing";
}

TEST_F(remote_input_test, commands_run_in_a_worker_and_may_hold_the_console)
{
    temp_dir scratch("kbd");
    ASSERT_FALSE(scratch.path.empty());
    const std::string &dir = scratch.path;
    std::ofstream(dir + "/viewed") << "x";
    std::ofstream(dir + "/refused") << "x";
    int phase = 0;
    on_start = [&] { start_input(); };
    step = [&] {
        switch (phase) {
        case 0:
            // Flag 0: the command runs in the background; its file is
            // deleted when it has ended.
            send_output("\0\0"s + "echo ran > " + dir + "/out" + "\0"s + dir +
                        "/viewed" + "\0"s);
            phase = 1;
            break;
        case 1:
            // The command runs in another process, so its effects are polled. Waiting for the
            // deletion as well shows that the command has ended before the next phase.
            if (file_text(dir + "/out") == "ran" && !exists(dir + "/viewed")) {
                // A command that wants the console while it is held by
                // another is not run, and its file is deleted.
                input_block();
                send_output("\0\1"s + "touch " + dir + "/never" + "\0"s + dir +
                            "/refused" + "\0"s);
                phase = 2;
            }
            break;
        case 2:
            // The deleted file is the one sign that the refused command was dealt with; only then
            // may the console be released, or the command could find it free.
            if (!exists(dir + "/refused")) {
                EXPECT_EQ(input_unblock(), 0);
                // Read directly, since the loop may not have called screen_ready yet for what
                // input_unblock has just written.
                screen_bytes += read_available(screen[0]);
                EXPECT_EQ(screen_bytes,
                          console_start + console_end + console_start);
                // What follows is compared from empty, so the last check covers the third command
                // alone.
                screen_bytes.clear();
                // Flag 1: the console is given to the command and taken
                // back afterwards, with a redraw.
                send_output("\0\1"s + "true" + "\0\0"s);
                // The second string is empty here, so no file is named for deletion.
                phase = 3;
            }
            break;
        default:
            break;
        }
    };
    // The worker has to be finished and the console taken back, not just the redraw event seen.
    done = [&] {
        return phase == 3 && !got().empty() && !input_is_blocked() &&
               screen_bytes == console_end + console_start;
    };
    run();
    EXPECT_FALSE(exists(dir + "/never"));
    EXPECT_EQ(got(), std::vector<std::string>{"resize 80x25"});
    EXPECT_EQ(screen_bytes, console_end + console_start);
}

TEST_F(input_side_test, a_pseudo_terminal_is_in_raw_mode_until_given_back)
{
    int master, slave;
    // Differs from the 80 by 25 in the environment, which shows that the window size of a real
    // terminal goes first.
    winsize ws = {};
    ws.ws_col = 90;
    ws.ws_row = 20;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    set_nonblocking(master);
    termios before;
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    termios during = {};
    int phase = 0;
    on_start = [&] {
        // The slave end serves as keyboard, screen and control terminal at once, while the test
        // plays the terminal at the master end.
        ASSERT_EQ(
            input_start(slave, slave, slave, events[1], slave, nullptr, 0), 0);
        started = true;
        tcgetattr(slave, &during);
        ASSERT_EQ(write(master, "\033[A", 3), 3);
    };
    step = [&] {
        if (phase == 0 && got().size() == 1) {
            ws.ws_col = 100;
            ws.ws_row = 30;
            ioctl(master, TIOCSWINSZ, &ws);
            // The pseudo-terminal is not the controlling terminal of this process, so the kernel
            // does not signal the change to it.
            raise(SIGWINCH);
            phase = 1;
        } else if (phase == 1 && got().size() == 2) {
            // Sent only after the resize event, since the report is limited to the current size:
            // 150;60 becomes 99,29 on 100 by 30, where the old 90 by 20 would give 89,19.
            ASSERT_EQ(write(master, "\033[<0;150;60M", 12), 12);
            phase = 2;
        }
    };
    done = [&] { return got().size() == 3; };
    run();
    event_wire w;
    std::memcpy(&w, raw_events.data(), sizeof w);
    EXPECT_EQ(w.x, 90);
    EXPECT_EQ(w.y, 20);
    EXPECT_EQ(got(), (std::vector<std::string>{"Up", "resize 100x30",
                                               "mouse 99,29 left down"}));
    EXPECT_FALSE(during.c_lflag & (ICANON | ECHO | IEXTEN));
    EXPECT_TRUE(during.c_lflag & ISIG) << "Ctrl-C, Ctrl-Z stay signals";
    // With ICRNL off Enter arrives as a carriage return, and with IXON off Ctrl-S and Ctrl-Q
    // arrive as keys.
    EXPECT_FALSE(during.c_iflag & (ICRNL | IXON | ISTRIP));
    EXPECT_TRUE(during.c_oflag & OPOST);
    EXPECT_EQ(during.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(during.c_cc[VMIN], 1);
    EXPECT_EQ(during.c_cc[VTIME], 0);

    input_free(console_input);
    termios after;
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc), 0);
    // ECHO was off while the keys were typed, so nothing of them comes back and only the two
    // sequences are seen.
    std::string shown = read_available(master);
    EXPECT_EQ(shown, console_start + console_end);
    close(master);
    close(slave);
}

namespace {

void
ignore_events(window *, event *, int)
{
}

} // namespace

TEST_F(input_side_test, a_blocked_console_gets_no_screen_bytes_and_no_keys)
{
    // No event loop runs in this test: each call has its effect at once, and the output is read
    // right after it.
    start_input();
    read_available(screen[0]);
    terminal_pipes pipes;
    ASSERT_TRUE(pipes.open(ignore_events));
    pipes.send(init_stream(10, 3));
    pipes.term->master = 1; // As if it wrote to this process's console.
    // Drops what the terminal has written so far, so that the later checks see only the output
    // they are about.
    pipes.take_output();
    term_print(pipes.term, 0, 0, 5, as_bytes("hello"), 0);

    input_block();
    EXPECT_TRUE(input_is_blocked());
    EXPECT_EQ(read_available(screen[0]), console_end);
    // Without a read handler the keys stay in the pipe, for whoever holds the console.
    EXPECT_EQ(get_handler(keys[0], HANDLER_READ), nullptr);
    term_redraw_screen(pipes.term);
    term_erase(pipes.term);
    EXPECT_EQ(pipes.take_output(), "");
    EXPECT_EQ(pipes.term->dirty, 1) << "redrawn once the console is back";

    EXPECT_EQ(input_unblock(), 0);
    EXPECT_FALSE(input_is_blocked());
    EXPECT_EQ(read_available(screen[0]), console_start);
    EXPECT_NE(get_handler(keys[0], HANDLER_READ), nullptr);
    term_redraw_screen(pipes.term);
    EXPECT_NE(pipes.take_output().find("hello"), std::string::npos);

    input_send_interrupt();
    // This is the first read from events in the test, so the initial block is still in front of
    // the event.
    EXPECT_EQ(events_after_init(read_available(events[0])),
              std::vector<std::string>{"Interrupt"});
    pipes.close();
    terminal_options_free_all();
}

TEST_F(input_side_test, terminal_functions_check_the_size_they_are_given)
{
    start_input();
    // Kept as a prefix for every case: events_after_init needs a header to skip, and as it is not
    // extended, no case sees the events of another.
    raw_events = read_available(events[0]);
    struct {
        const char *text;
        bool resizes;
    } const cases[] = {
        {"100,40", true},
        {"1,1", true},
        {"4096,4096", true},
        {"100,", false},
        {",40", false},
        {"0,40", false},
        {"100,0", false},
        {"4097,40", false},
        {"100,40x", false},
        {"-1,40", false},
        {"+1,40", false},
        {" 1,40", false},
        {"99999999999999999999,1", false},
        {"", false},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.text);
        // The function's code byte, then its text. Both numbers must be plain digits from 1 to
        // 4096 with nothing before, between or after but the comma; 4097 and a number too long for
        // an int are refused alike.
        std::string fn = "\2"s + tc.text;
        input_special(as_bytes(fn.c_str()));
        std::vector<std::string> seen =
            events_after_init(raw_events + read_available(events[0]));
        EXPECT_EQ(seen, tc.resizes ? std::vector<std::string>{"resize 80x25"}
                                   : std::vector<std::string>{});
    }
    // A code without a function behind it is ignored and sends no event.
    input_special(as_bytes("\7unknown"));
    EXPECT_EQ(read_available(events[0]), "");
}

namespace {

// Compares with the action recorded before the start, because a sanitizer or the test runner may
// have a handler of its own. sa_sigaction has a meaning only with SA_SIGINFO, so the flag is
// tested first.
bool
handler_is_ours(int sig, struct sigaction *previous)
{
    struct sigaction now;
    sigaction(sig, nullptr, &now);
    return now.sa_flags & SA_SIGINFO && previous &&
           now.sa_sigaction != previous->sa_sigaction;
}

} // namespace

TEST_F(input_side_test, the_process_console_gets_its_title_back)
{
    // Writing to descriptor 1, the input side owns the console: the title
    // is saved, set, kept up to date and restored; the crash and stop
    // signals and the fatal hook are its own until the end.
    struct sigaction segv_before;
    sigaction(SIGSEGV, nullptr, &segv_before);
    std::string shown = capture_stdout([&] {
        ASSERT_EQ(input_start(keys[0], 1, 1, events[1], -1, nullptr, 0), 0);
        started = true;
        // Code 1 sets the title. The escape character in it is dropped, as it would otherwise
        // begin a sequence inside the title sequence, so "Page title" is what arrives.
        input_special(as_bytes("\1Page \033title"));
    });
    EXPECT_EQ(shown, "\033[22;0t\033]2;Zemta\a" + console_start +
                         "\033]2;Page title\a");
    EXPECT_NE(fatal_exit_hook, nullptr);
    EXPECT_TRUE(handler_is_ours(SIGSEGV, &segv_before));
    shown = capture_stdout([] { input_free_all(); });
    // The title is restored before the console is given back, the reverse of the start, where it
    // is saved and set first.
    EXPECT_EQ(shown, "\033[23;0t" + console_end);
    EXPECT_EQ(fatal_exit_hook, nullptr);
    struct sigaction segv_after;
    sigaction(SIGSEGV, nullptr, &segv_after);
    EXPECT_EQ(segv_after.sa_sigaction, segv_before.sa_sigaction);
}

namespace {

using input_death_test = input_side_test;

// Starts an input side on descriptor 1, which goes to standard error, so
// that a death test sees what the console got before the program died.
void
start_on_stderr(int keys_fd, int events_fd)
{
    // EXPECT_DEATH matches its pattern against standard error alone.
    dup2(2, 1);
    // Ends the child with nothing written to the console, so the pattern is not found and the test
    // fails. _exit skips the exit handlers inherited from the parent.
    if (input_start(keys_fd, 1, 1, events_fd, -1, nullptr, 0) < 0)
        _exit(3);
}

} // namespace

// EXPECT_DEATH runs each block in a child process, so the moved descriptor, the signal handlers
// and the input side never reach the test itself. Here `started` stays false and close_pipes
// closes events[1].
TEST_F(input_death_test, the_console_is_given_back_before_it_dies)
{
    // An internal error, an abort, a sent signal and a real fault: each
    // time the end sequence comes before the end.
    EXPECT_DEATH(
        {
            start_on_stderr(keys[0], events[1]);
            internal_error("broken");
        },
        "\\?1049l.*INTERNAL ERROR.*broken");
    EXPECT_DEATH(
        {
            start_on_stderr(keys[0], events[1]);
            std::abort();
        },
        "\\[23;0t.*\\?1049l\0338\r \b");
    EXPECT_DEATH(
        {
            start_on_stderr(keys[0], events[1]);
            raise(SIGQUIT);
        },
        "\\?1049l");
    EXPECT_DEATH(
        {
            start_on_stderr(keys[0], events[1]);
            // A page nobody may touch: a fault the sanitizers let happen.
            void *page = mmap(nullptr, 4096, PROT_NONE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            *static_cast<volatile int *>(page) = 1;
        },
        "\\?1049l");
}

namespace {

// Global because the window handler is a plain function and cannot capture anything; each case
// clears it.
std::vector<std::string> typed;

void
record_keys(window *, event *ev, int)
{
    // Window events have no byte for the mouse, so 0 fills the last field. The characters come out
    // as "0xE9" and not "U+00E9", which shows that KEY_UNICODE is no longer added to them.
    if (ev->kind == EVENT_KEY)
        typed.push_back(event_text({ev->kind, ev->x, ev->y, 0}));
}

using typed_character_test = leak_checked;

} // namespace

// Windows get every typed character as its Unicode value: a character of
// a UTF-8 console as it is, whatever the terminal's page, and a byte of an
// 8-bit console through the page.
TEST_F(typed_character_test, reaches_the_window_as_a_unicode_value)
{
    struct {
        const char *charset;
        int wire; // The key on the stream.
        int modifiers;
        // Empty when the key has to be dropped. In the first case the wire carries KEY_UNICODE +
        // 0xE9 and the window gets 0xE9; in the KOI8-R case the bare byte 0xF6 goes through the
        // page and becomes 0x416.
        std::vector<std::string> keys;
    } const cases[] = {
        {"ISO-8859-1", KEY_UNICODE + 0xE9, 0, {"0xE9"}},
        {"ISO-8859-1", KEY_UNICODE + 0xE9, KEY_MOD_ALT, {"Alt-0xE9"}},
        {"us-ascii", KEY_UNICODE + 0x65E5, 0, {"0x65E5"}},
        {"utf-8", KEY_UNICODE + 0x1F600, 0, {"0x1F600"}},
        {"ISO-8859-1", KEY_UNICODE + 0xA0, 0, {"0xA0"}},
        {"ISO-8859-1", KEY_UNICODE + 0x10FFFF, 0, {"0x10FFFF"}},
        {"ISO-8859-1", KEY_UNICODE + 0x110000, 0, {}}, // Beyond Unicode.
        {"ISO-8859-2", 0xF8, 0, {"0x159"}},            // r with caron.
        {"KOI8-R", 0xF6, KEY_MOD_ALT, {"Alt-0x416"}},  // Cyrillic ZHE.
        {"ISO-8859-15", 0xA4, 0, {"0x20AC"}},          // The euro sign.
        {"us-ascii", 0xE9, 0, {"0xE9"}}, // A byte the page leaves open.
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(std::string(tc.charset) + " " + std::to_string(tc.wire));
        terminal_options *o = terminal_options_new("xterm");
        ASSERT_NE(o, nullptr);
        // Set before the terminal opens under the same name "xterm", so that it starts with this
        // page.
        o->charset = cp_lookup(tc.charset);
        ASSERT_GE(o->charset, 0);
        typed.clear();
        terminal_pipes pipes;
        ASSERT_TRUE(pipes.open(record_keys));
        pipes.send(init_stream(10, 3, "xterm"));
        pipes.send(wire_event(EVENT_KEY, tc.wire, tc.modifiers));
        // A plain key after each case shows that the stream is still read in step, above all after
        // a dropped character, where z must be the only key.
        pipes.send(wire_event(EVENT_KEY, 'z', 0));
        std::vector<std::string> expected = tc.keys;
        expected.push_back("z");
        EXPECT_EQ(typed, expected);
        pipes.close();
        // The next case makes options of the same name again, so these must be gone, and the
        // terminal using them is closed first.
        terminal_options_free_all();
    }
}
