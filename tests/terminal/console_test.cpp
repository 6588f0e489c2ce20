// The master's console terminal on real terminals: the demo program runs
// in a pseudo-terminal of 80 x 25 and in tmux; the tests check the bytes it
// draws, that a resize redraws the frame at the new size, that keys, mouse
// reports and the interrupt reach its root window as the right events, and
// that the terminal is back in its own mode after the program ended, died
// or was stopped.
#include "support/pty_program.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// How long a test waits for the program to draw before it fails: a
// watchdog, not a measurement.
constexpr auto patience = std::chrono::seconds(20);

std::string
frame_top(int w)
{
    std::string s(static_cast<std::size_t>(w), '-');
    s.front() = s.back() = '+';
    return s;
}

// The bottom row: the bottom-right cell is never written.
std::string
frame_bottom(int w)
{
    std::string s = frame_top(w);
    s.back() = ' ';
    return s;
}

std::string
rstrip(std::string s)
{
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// Whether the screen shows the demo's frame of w x h and the event text.
bool
shows_frame(const std::vector<std::string> &rows, int w, int h,
            const std::string &event_text)
{
    if (static_cast<int>(rows.size()) < h)
        return false;
    auto row = [&](int y) { return rows[static_cast<std::size_t>(y)]; };
    if (row(0).substr(0, static_cast<std::size_t>(w)) != frame_top(w) ||
        rstrip(row(h - 1)) != rstrip(frame_bottom(w)))
        return false;
    for (int y = 1; y < h - 1; y++)
        if (row(y).size() < static_cast<std::size_t>(w) || row(y)[0] != '|' ||
            row(y)[static_cast<std::size_t>(w - 1)] != '|')
            return false;
    return row(1).find("Zemta console " + std::to_string(w) + "x" +
                       std::to_string(h)) != std::string::npos &&
           row(2).find("last event: " + event_text) != std::string::npos;
}

class console_pty_test : public ::testing::Test, protected pty_program {
  protected:
    // Extra variables for the program's environment.
    std::vector<std::pair<std::string, std::string>> env;

    void start(int w, int h)
    {
        pty_program::start(ZEMTA_CONSOLE_DEMO, {"zemta_console_demo"}, w, h,
                           {"DISPLAY", "WAYLAND_DISPLAY", "WINDOWID", "STY",
                            "TMUX", "TWDISPLAY", "COLUMNS", "LINES", "LC_ALL",
                            "LC_CTYPE"},
                           env);
    }

    // Reads what the program writes until `done` holds; false after the
    // watchdog ran out or the program ended first.
    bool read_until(const std::function<bool()> &done)
    {
        auto deadline = std::chrono::steady_clock::now() + patience;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buf[4096];
            ssize_t n = read(master, buf, sizeof buf);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0)
                return done();
            std::string got(buf, static_cast<std::size_t>(n));
            output += got;
            screen.feed(got);
        }
        return true;
    }

    // The exit status once the program ended, or -1.
    int wait_end()
    {
        auto deadline = std::chrono::steady_clock::now() + patience;
        int status = 0;
        while (waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return -1;
            char buf[4096];
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0)
                output.append(buf, static_cast<std::size_t>(n));
            else
                usleep(10000);
        }
        child = -1;
        // What it wrote last is still in the pseudo-terminal; with no
        // writer left the read ends in an error once it is drained.
        for (;;) {
            pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0)
                break;
            char buf[4096];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0)
                break;
            output.append(buf, static_cast<std::size_t>(n));
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    void TearDown() override { stop(); }
};

} // namespace

TEST_F(console_pty_test, draws_the_frame_and_redraws_it_after_a_resize)
{
    start(80, 25);
    ASSERT_TRUE(read_until([&] {
        return shows_frame(screen.rows, 80, 25, "init 80x25 xterm");
    })) << output;
    // The console's title saved, the erase of the initial event, the title,
    // then the first redraw, which starts with the whole top row.
    EXPECT_EQ(output.substr(0, 7), "\033[22;0t");
    EXPECT_NE(output.find("\033[2J\033[1;1H\033]2;Zemta console demo\a"
                          "\033[1;1H\033[0m" +
                          frame_top(80) + "\033[2;1H|"),
              std::string::npos)
        << output;
    EXPECT_EQ(screen.title, "Zemta console demo");
    EXPECT_EQ(output.find("\033[25;80H"), std::string::npos)
        << "the bottom-right cell is never written";

    std::size_t before = output.size();
    winsize ws = {};
    ws.ws_col = 100;
    ws.ws_row = 30;
    ASSERT_EQ(ioctl(master, TIOCSWINSZ, &ws), 0);
    screen.resize(100, 30);
    ASSERT_TRUE(read_until([&] {
        return shows_frame(screen.rows, 100, 30, "resize 100x30");
    })) << output.substr(before);
    std::string after = output.substr(before);
    EXPECT_EQ(after.find("\033[2J\033[1;1H\033[1;1H\033[0m" + frame_top(100) +
                         "\033[2;1H|"),
              0u)
        << after;

    type("x");
    ASSERT_TRUE(read_until(
        [&] { return shows_frame(screen.rows, 100, 30, "key 0x78 0"); }));
    // Ctrl-C is the interrupt signal in raw mode; it reaches the root
    // window as KEY_CTRL_C.
    type("\003");
    ASSERT_TRUE(read_until(
        [&] { return shows_frame(screen.rows, 100, 30, "key 0x110200 0"); }));

    type("q");
    EXPECT_EQ(wait_end(), 0) << "the demo ends cleanly, without leaks";
    EXPECT_NE(output.find("\033[23;0t"), std::string::npos)
        << "the title is restored";
}

namespace {

std::vector<std::string>
lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        line.resize(std::max<std::size_t>(line.size(), 200), ' ');
        lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

} // namespace

TEST(console_tmux_test, draws_in_tmux_and_follows_a_resize)
{
    if (std::system("tmux -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tmux is not installed";
    temp_dir dir("tmux");
    ASSERT_FALSE(dir.path.empty());
    std::string socket = dir.path + "/socket";
    run_tmux(socket, "new-session -d -s demo -x 80 -y 25 '" +
                         std::string(ZEMTA_CONSOLE_DEMO) + "'");

    auto wait_for = [&](int w, int h, const std::string &event_text) {
        auto deadline = std::chrono::steady_clock::now() + patience;
        std::string last;
        while (std::chrono::steady_clock::now() < deadline) {
            last = run_tmux(socket, "capture-pane -p -t demo");
            if (shows_frame(lines_of(last), w, h, event_text))
                return std::string();
            usleep(50000);
        }
        return last.empty() ? std::string("(no pane)") : last;
    };
    std::string failed = wait_for(80, 25, "init 80x25");
    EXPECT_EQ(failed, "");
    if (failed.empty()) {
        run_tmux(socket, "resize-window -t demo -x 100 -y 30");
        EXPECT_EQ(wait_for(100, 30, "resize 100x30"), "");
        run_tmux(socket, "send-keys -t demo q");
    }
    run_tmux(socket, "kill-server");
}

TEST_F(console_pty_test, hang_up_and_termination_end_the_console_terminal)
{
    struct {
        int sig;
        int status;
    } const cases[] = {
        {SIGHUP, 0},  // The terminal is destroyed, and with it the loop.
        {SIGTERM, 2}, // The loop ends with the termination code.
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.sig);
        output.clear();
        start(40, 10);
        ASSERT_TRUE(read_until([&] {
            return shows_frame(screen.rows, 40, 10, "init 40x10 xterm");
        }));
        kill(child, tc.sig);
        EXPECT_EQ(wait_end(), tc.status);
        close(master);
        master = -1;
    }
}

namespace {

// The mode a new pseudo-terminal starts in: the program's mode before it
// changed anything.
termios
fresh_mode()
{
    int m, s;
    termios t = {};
    if (openpty(&m, &s, nullptr, nullptr, nullptr) == 0) {
        tcgetattr(s, &t);
        close(m);
        close(s);
    }
    return t;
}

std::vector<std::string>
file_lines(const std::string &path)
{
    std::vector<std::string> lines;
    std::ifstream f(path);
    for (std::string line; std::getline(f, line);)
        lines.push_back(line);
    return lines;
}

// Typed bytes and the event the demo logs for them. The terminal type has
// the default code page (7-bit ASCII), so a typed e acute becomes e.
struct typed_key {
    const char *bytes;
    const char *logged;
};

const typed_key typed_keys[] = {
    {"\033[A", "key 0x110106 0"},
    {"\033OA", "key 0x110106 0"},
    {"\033[1;5C", "key 0x110105 2"},
    {"\033[3;3~", "key 0x110109 4"},
    {"\033x", "key 0x78 4"},
    {"\001", "key 0x41 2"},
    {"\033OP", "key 0x110120 0"},
    {"\033[[E", "key 0x110124 0"},
    {"\033[24~", "key 0x11012b 0"},
    {"\033[Z", "key 0x110102 0"},
    {"\177", "key 0x110101 0"},
    {"\r", "key 0x110100 0"},
    {"\xc3\xa9", "key 0xe9 0"},
    {"\xe6\x97\xa5", "key 0x65e5 0"},
    {"\033[99~", nullptr},
    {"\033[<0;5;3M", "mouse 4 2 0"},
    {"\033[<32;6;3M", "mouse 5 2 8"},
    {"\033[<0;6;3m", "mouse 5 2 4"},
    {"\033[<65;1;1M", "mouse 0 0 13"},
    {"\033[<0;300;300M", "mouse 79 24 0"},
    {"\033[M\"!!", "mouse 0 0 2"},
    {"\033[M#!!", "mouse 0 0 6"},
};

} // namespace

TEST_F(console_pty_test, keys_and_mouse_arrive_as_events_and_the_mode_returns)
{
    temp_dir dir("console");
    std::string log = dir.path + "/events";
    env = {{"LANG", "C.UTF-8"}, {"ZEMTA_DEMO_LOG", log}};
    termios before = fresh_mode();
    start(80, 25);
    ASSERT_TRUE(read_until([&] {
        return shows_frame(screen.rows, 80, 25, "init 80x25 xterm");
    })) << output;
    termios during = slave_mode();
    EXPECT_FALSE(during.c_lflag & (ICANON | ECHO));
    EXPECT_TRUE(during.c_lflag & ISIG);
    EXPECT_NE(output.find("\033[?1049h\033)0\033[?1000h\033[?1002h\033[?1006h"),
              std::string::npos)
        << "the alternate screen and the mouse reports";

    std::string all;
    std::vector<std::string> expected = {"init 80x25 xterm"};
    for (const typed_key &k : typed_keys) {
        all += k.bytes;
        if (k.logged)
            expected.push_back(k.logged);
    }
    type(all);
    ASSERT_TRUE(read_until([&] { return file_lines(log) == expected; }))
        << ::testing::PrintToString(file_lines(log));
    // A lone Escape is the Escape key once the timer has run out.
    type("\033");
    expected.push_back("key 0x110103 0");
    ASSERT_TRUE(read_until([&] { return file_lines(log) == expected; }))
        << ::testing::PrintToString(file_lines(log));

    type("q");
    EXPECT_EQ(wait_end(), 0);
    expect_same_mode(slave_mode(), before);
    std::size_t end = output.rfind("\033[?1006l\033[?1002l\033[?1000l\033[2J"
                                   "\033[?1049l\0338\r \b");
    EXPECT_NE(end, std::string::npos) << "the shell's screen comes back";
    EXPECT_EQ(output.find("\033[", end + 30), std::string::npos)
        << "nothing is drawn after the end";
}

TEST_F(console_pty_test, the_console_is_given_back_when_the_program_dies)
{
    // An internal error prints its message on the normal screen; a crash
    // signal puts the terminal back before the program dies of it.
    struct {
        const char *what;
        int sig;           // Sent to the program, or 0 to type "!".
        int status;        // How it ended.
        const char *after; // Text after the end sequence.
    } const cases[] = {
        {"internal error", 0, 128 + SIGSEGV, "INTERNAL ERROR"},
        {"SIGQUIT", SIGQUIT, 128 + SIGQUIT, ""},
        {"SIGABRT", SIGABRT, 128 + SIGABRT, ""},
        {"SIGSEGV", SIGSEGV, -1, ""},
    };
    termios before = fresh_mode();
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        output.clear();
        start(40, 10);
        ASSERT_TRUE(read_until([&] {
            return shows_frame(screen.rows, 40, 10, "init 40x10 xterm");
        }));
        if (tc.sig)
            kill(child, tc.sig);
        else
            type("!");
        int status = wait_end();
        if (tc.status >= 0)
            EXPECT_EQ(status, tc.status);
        else
            EXPECT_GT(status, 0) << "it died";
        expect_same_mode(slave_mode(), before);
        std::size_t end = output.find("\033[2J\033[?1049l");
        ASSERT_NE(end, std::string::npos) << output;
        EXPECT_NE(output.find(tc.after, end), std::string::npos) << output;
        close(master);
        master = -1;
    }
}

namespace {

// The tmux pane's value of a format, such as #{alternate_on}.
std::string
pane_format(const std::string &socket, const std::string &format)
{
    std::string s = run_tmux(socket, "display -p -t demo '" + format + "'");
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

} // namespace

TEST(console_tmux_test, keys_mouse_and_a_stop_in_a_shell)
{
    if (std::system("tmux -V >/dev/null 2>&1") != 0 ||
        std::system("command -v dash >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tmux or dash is not installed";
    temp_dir dir("console");
    std::string socket = dir.path + "/socket";
    std::string log = dir.path + "/events";
    // dash keeps the mode a stopped or ended job leaves, so what stty
    // reports afterwards is what the program left behind.
    run_tmux(socket,
             "new-session -d -s demo -x 80 -y 25 \"env PS1='$ ' dash -i\"");
    auto send = [&](const std::string &args) {
        run_tmux(socket, "send-keys -t demo " + args);
    };
    auto shell = [&](const std::string &line) {
        send("-l '" + line + "'");
        send("Enter");
    };
    auto wait = [&](const std::function<bool()> &cond) {
        auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            if (cond())
                return true;
            usleep(20000);
        }
        return false;
    };
    auto frame = [&](const std::string &event_text) {
        return shows_frame(
            lines_of(run_tmux(socket, "capture-pane -p -t demo")), 80, 25,
            event_text);
    };
    auto modes = [&] {
        return pane_format(socket, "#{alternate_on}#{mouse_sgr_flag}"
                                   "#{mouse_button_flag}");
    };

    shell("stty -g > " + dir.path + "/before; LANG=C.UTF-8 ZEMTA_DEMO_LOG=" +
          log + " " + ZEMTA_CONSOLE_DEMO + "; echo ended");
    ASSERT_TRUE(wait([&] { return frame("init 80x25"); }))
        << run_tmux(socket, "capture-pane -p -t demo");
    EXPECT_EQ(modes(), "111");

    // Keys as tmux sends them, UTF-8 text, and mouse reports in the form
    // the program asked for.
    struct {
        const char *keys;
        const char *logged;
    } const keys[] = {
        {"Up", "key 0x110106 0"},
        {"C-Right", "key 0x110105 2"},
        {"M-x", "key 0x78 4"},
        {"M-DC", "key 0x110109 4"},
        {"F1", "key 0x110120 0"},
        {"F5", "key 0x110124 0"},
        {"F12", "key 0x11012b 0"},
        {"Home", "key 0x11010a 0"},
        {"End", "key 0x11010b 0"},
        {"BTab", "key 0x110102 0"},
        {"C-a", "key 0x41 2"},
        {"C-Space", "key 0x20 2"},
        {"-l 'é'", "key 0xe9 0"},
        {"-l '日'", "key 0x65e5 0"},
        {"-l '\033[<0;5;3M'", "mouse 4 2 0"},
        {"-l '\033[<32;6;3M'", "mouse 5 2 8"},
        {"-l '\033[<0;6;3m'", "mouse 5 2 4"},
        {"-l '\033[<64;1;1M'", "mouse 0 0 12"},
    };
    std::vector<std::string> expected = {"init 80x25 tmux-256color"};
    for (const auto &k : keys) {
        send(k.keys);
        expected.push_back(k.logged);
    }
    EXPECT_TRUE(
        wait([&] { return file_lines(log).size() >= expected.size(); }));
    std::vector<std::string> got = file_lines(log);
    if (!got.empty() && got[0].rfind("init 80x25 ", 0) == 0)
        got[0] = expected[0]; // Whatever TERM tmux gives its panes.
    EXPECT_EQ(got, expected);

    // Ctrl-Z: the shell gets its screen and its mode back...
    send("C-z");
    EXPECT_TRUE(wait([&] { return modes() == "000"; })) << modes();
    shell("stty -g > " + dir.path + "/stopped");
    EXPECT_TRUE(
        wait([&] { return !file_bytes(dir.path + "/stopped").empty(); }));
    EXPECT_EQ(file_bytes(dir.path + "/stopped"),
              file_bytes(dir.path + "/before"));
    // ... and fg brings the program back, redrawn whole.
    shell("fg");
    EXPECT_TRUE(wait([&] { return frame("resize 80x25"); }))
        << run_tmux(socket, "capture-pane -p -t demo");
    EXPECT_EQ(modes(), "111");
    send("Down");
    EXPECT_TRUE(wait([&] { return frame("key 0x110107 0"); }))
        << "the keyboard is read again";

    send("q");
    EXPECT_TRUE(wait([&] {
        return run_tmux(socket, "capture-pane -p -t demo").find("ended") !=
               std::string::npos;
    })) << run_tmux(socket, "capture-pane -p -t demo");
    EXPECT_EQ(modes(), "000");
    shell("stty -g > " + dir.path + "/after");
    EXPECT_TRUE(wait([&] { return !file_bytes(dir.path + "/after").empty(); }));
    EXPECT_EQ(file_bytes(dir.path + "/after"),
              file_bytes(dir.path + "/before"));
    // The shell's own screen is back: the command line is still there.
    EXPECT_NE(run_tmux(socket, "capture-pane -p -t demo").find("stty -g > "),
              std::string::npos);
    run_tmux(socket, "kill-server");
}
