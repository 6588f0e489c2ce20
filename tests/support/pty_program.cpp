/*
 * Runs a child on a pseudo-terminal and lets a test wait for what it shows or how it ends. start
 * forks the child and makes the master side non-blocking; from then on drain collects the output,
 * as raw text and on the screen model. shows and wait_end drain on each poll of wait_until, so a
 * child with much to write is not stuck on a full terminal meanwhile. child and master are -1 when
 * there is nothing to kill or close, which lets stop run twice. The tmux fixture works by shell
 * commands instead.
 */
#include "support/pty_program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

bool
wait_until(const std::function<bool()> &done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        usleep(20000);
    }
    return true;
}

std::string
command_output(const std::string &command)
{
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

std::string
run_tmux(const std::string &socket, const std::string &args)
{
    // /dev/null as the configuration keeps the user's own tmux settings out. args reaches the
    // shell unquoted, so the caller does any quoting.
    return command_output("tmux -S '" + socket + "' -f /dev/null " + args +
                          " 2>/dev/null");
}

void
expect_same_mode(const termios &a, const termios &b)
{
    EXPECT_EQ(a.c_iflag, b.c_iflag);
    EXPECT_EQ(a.c_oflag, b.c_oflag);
    EXPECT_EQ(a.c_cflag, b.c_cflag);
    EXPECT_EQ(a.c_lflag, b.c_lflag);
    // The explicit length matters: c_cc may hold zero bytes, which would end a C string early.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(a.c_cc), NCCS),
              std::string(reinterpret_cast<const char *>(b.c_cc), NCCS));
}

void
pty_program::start(const char *path, const std::vector<std::string> &argv,
                   int w, int h, const std::vector<const char *> &unset,
                   const std::vector<std::pair<std::string, std::string>> &set)
{
    winsize ws = {};
    ws.ws_col = static_cast<unsigned short>(w);
    ws.ws_row = static_cast<unsigned short>(h);
    // A new program starts on a blank terminal: nothing of the last one's
    // screen or title may answer a wait of this one.
    screen = screen_model();
    screen.resize(w, h);
    child = forkpty(&master, nullptr, nullptr, &ws);
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("TERM", "xterm", 1);
        // The screen model reads single bytes: the C locale keeps the
        // program to 7-bit text unless the caller sets or unsets LC_ALL.
        setenv("LC_ALL", "C", 1);
        for (const char *v : unset)
            unsetenv(v);
        // Setting comes after unsetting, so a name in both lists ends up set.
        for (const auto &[name, value] : set)
            setenv(name.c_str(), value.c_str(), 1);
        rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(path, args.data());
        // _exit skips the exit handlers and stdio buffers copied from the test process; wait_end
        // then reports 127.
        _exit(127);
    }
    // A blocking read in drain would hang on a silent program, and wait_until would never get to
    // check its deadline.
    fcntl(master, F_SETFL, O_NONBLOCK);
}

void
pty_program::drain()
{
    char buf[4096];
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0) {
        std::string got(buf, static_cast<std::size_t>(n));
        output += got;
        screen.feed(got);
    }
}

bool
pty_program::on_screen(const std::string &text) const
{
    // Rows are searched one by one, so a text wrapped over two rows is not found.
    for (const std::string &row : screen.rows)
        if (row.find(text) != std::string::npos)
            return true;
    return false;
}

bool
pty_program::shows(const std::string &text)
{
    return wait_until([&] {
        drain();
        return on_screen(text);
    });
}

void
pty_program::type(const std::string &keys)
{
    ASSERT_EQ(write(master, keys.data(), keys.size()),
              static_cast<ssize_t>(keys.size()));
}

int
pty_program::wait_end()
{
    int status;
    if (!wait_until([&] {
            drain();
            return waitpid(child, &status, WNOHANG) == child;
        }))
        return -1;
    // The child is reaped and its pid may be reused, so stop must not signal it.
    child = -1;
    // A program ended by SIGKILL (9) gives 128 + 9 = 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

termios
pty_program::slave_mode() const
{
    termios t = {};
    int fd = open(ptsname(master), O_RDWR | O_NOCTTY);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
        tcgetattr(fd, &t);
        close(fd);
    }
    return t;
}

void
pty_program::stop()
{
    if (child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        child = -1;
    }
    if (master >= 0) {
        close(master);
        master = -1;
    }
}

void
tmux_test::SetUp()
{
    if (std::system("tmux -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tmux is not installed";
    ASSERT_FALSE(dir.path.empty());
    socket = dir.path + "/socket";
}

void
tmux_test::TearDown()
{
    // TearDown runs after a skipped SetUp too; the socket is then still empty and there is no
    // server to kill.
    if (!socket.empty())
        run_tmux(socket, "kill-server");
}
