// The master's console terminal on real terminals: the demo program runs
// in a pseudo-terminal of 80 x 25 and in tmux; the tests check the bytes it
// draws, that a resize redraws the frame at the new size, and that keys and
// the interrupt reach its root window.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// How long a test waits for the program to draw before it fails: a
// watchdog, not a measurement.
constexpr auto patience = std::chrono::seconds(20);

// Just enough of a terminal to follow what the program draws: cursor
// moves, erase, printable bytes, and the window title.
class screen_model {
  public:
    std::vector<std::string> rows;
    std::string title;

    void resize(int w, int h)
    {
        width_ = w;
        rows.assign(static_cast<std::size_t>(h), std::string(w, ' '));
        x_ = y_ = 0;
    }

    void feed(const std::string &bytes)
    {
        for (char ch : bytes)
            feed(static_cast<unsigned char>(ch));
    }

    std::string row(int y) const
    {
        return y < static_cast<int>(rows.size())
                   ? rows[static_cast<std::size_t>(y)]
                   : "";
    }

  private:
    int width_ = 0, x_ = 0, y_ = 0;
    enum { TEXT, ESC, CSI, OSC } state_ = TEXT;
    std::string params_;

    void feed(unsigned char c)
    {
        switch (state_) {
        case TEXT:
            if (c == 27) {
                state_ = ESC;
            } else if (c >= 32 && c != 127) {
                if (y_ < static_cast<int>(rows.size()) && x_ < width_)
                    rows[static_cast<std::size_t>(y_)]
                        [static_cast<std::size_t>(x_)] = static_cast<char>(c);
                x_++;
            }
            return;
        case ESC:
            params_.clear();
            state_ = c == '[' ? CSI : c == ']' ? OSC : TEXT;
            return;
        case CSI:
            if ((c >= '0' && c <= '9') || c == ';') {
                params_ += static_cast<char>(c);
                return;
            }
            if (c == 'H') {
                int r = 1, col = 1;
                std::sscanf(params_.c_str(), "%d;%d", &r, &col);
                y_ = r - 1;
                x_ = col - 1;
            } else if (c == 'J' && params_ == "2") {
                for (std::string &r : rows)
                    r.assign(r.size(), ' ');
            }
            state_ = TEXT;
            return;
        case OSC:
            if (c == 7) {
                if (params_.rfind("2;", 0) == 0)
                    title = params_.substr(2);
                state_ = TEXT;
            } else {
                params_ += static_cast<char>(c);
            }
            return;
        }
    }
};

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

class console_pty_test : public ::testing::Test {
  protected:
    int master = -1;
    pid_t child = -1;
    std::string output; // Everything the program wrote.
    screen_model screen;

    void start(int w, int h)
    {
        winsize ws = {};
        ws.ws_col = static_cast<unsigned short>(w);
        ws.ws_row = static_cast<unsigned short>(h);
        screen.resize(w, h);
        child = forkpty(&master, nullptr, nullptr, &ws);
        ASSERT_GE(child, 0);
        if (child == 0) {
            setenv("TERM", "xterm", 1);
            for (const char *v :
                 {"DISPLAY", "WAYLAND_DISPLAY", "WINDOWID", "STY", "TMUX",
                  "TWDISPLAY", "COLUMNS", "LINES"})
                unsetenv(v);
            execl(ZEMTA_CONSOLE_DEMO, "zemta_console_demo",
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        fcntl(master, F_SETFL, O_NONBLOCK);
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

    void type(const std::string &keys)
    {
        ASSERT_EQ(write(master, keys.data(), keys.size()),
                  static_cast<ssize_t>(keys.size()));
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

    void TearDown() override
    {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        if (master >= 0)
            close(master);
    }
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
        [&] { return shows_frame(screen.rows, 100, 30, "key 0x200 0"); }));

    type("q");
    EXPECT_EQ(wait_end(), 0) << "the demo ends cleanly, without leaks";
    EXPECT_NE(output.find("\033[23;0t"), std::string::npos)
        << "the title is restored";
}

namespace {

// Runs a tmux command on the test's own server; its standard output.
std::string
tmux(const std::string &socket, const std::string &args)
{
    std::string command =
        "tmux -S '" + socket + "' -f /dev/null " + args + " 2>/dev/null";
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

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
    char dir[] = "/tmp/zemta-tmux-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string socket = std::string(dir) + "/socket";
    tmux(socket, "new-session -d -s demo -x 80 -y 25 '" +
                     std::string(ZEMTA_CONSOLE_DEMO) + "'");

    auto wait_for = [&](int w, int h, const std::string &event_text) {
        auto deadline = std::chrono::steady_clock::now() + patience;
        std::string last;
        while (std::chrono::steady_clock::now() < deadline) {
            last = tmux(socket, "capture-pane -p -t demo");
            if (shows_frame(lines_of(last), w, h, event_text))
                return std::string();
            usleep(50000);
        }
        return last.empty() ? std::string("(no pane)") : last;
    };
    std::string failed = wait_for(80, 25, "init 80x25");
    EXPECT_EQ(failed, "");
    if (failed.empty()) {
        tmux(socket, "resize-window -t demo -x 100 -y 30");
        EXPECT_EQ(wait_for(100, 30, "resize 100x30"), "");
        tmux(socket, "send-keys -t demo q");
    }
    tmux(socket, "kill-server");
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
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
