// The "OS shell" of the File menu, with the program in a pseudo-terminal:
// the user's shell gets the terminal in its normal mode and reads what is
// typed, and when it ends the browser draws its whole screen again.
#include "support/net_harness.h"
#include "support/test_files.h"
#include "support/vt_screen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <pty.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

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

class os_shell_test : public ::testing::Test {
  protected:
    temp_dir home{"shell"};
    int master = -1;
    pid_t child = -1;
    std::string output;
    screen_model screen;

    void start(const std::string &url, const std::string &shell)
    {
        winsize ws = {};
        ws.ws_col = 80;
        ws.ws_row = 25;
        screen.resize(80, 25);
        child = forkpty(&master, nullptr, nullptr, &ws);
        ASSERT_GE(child, 0);
        if (child == 0) {
            setenv("TERM", "xterm", 1);
            setenv("HOME", home.path.c_str(), 1);
            setenv("SHELL", shell.c_str(), 1);
            // Outside a graphical session the menu offers the shell.
            for (const char *v :
                 {"CONFIG_DIR", "DISPLAY", "WAYLAND_DISPLAY", "WINDOWID", "STY",
                  "TMUX", "TWDISPLAY", "COLUMNS", "LINES"})
                unsetenv(v);
            rlimit none = {0, 0};
            setrlimit(RLIMIT_CORE, &none);
            execl(ZEMTA_BINARY, "zemta", "-no-connect", url.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        fcntl(master, F_SETFL, O_NONBLOCK);
    }

    void drain()
    {
        char buf[4096];
        ssize_t n;
        while ((n = read(master, buf, sizeof buf)) > 0) {
            std::string got(buf, static_cast<std::size_t>(n));
            output += got;
            screen.feed(got);
        }
    }

    bool on_screen(const std::string &text)
    {
        for (const std::string &row : screen.rows)
            if (row.find(text) != std::string::npos)
                return true;
        return false;
    }

    bool shows(const std::string &text)
    {
        return wait_until([&] {
            drain();
            return on_screen(text);
        });
    }

    void type(const std::string &keys)
    {
        ASSERT_EQ(write(master, keys.data(), keys.size()),
                  static_cast<ssize_t>(keys.size()));
    }

    std::string file(const std::string &name)
    {
        return file_bytes(home.path + "/" + name);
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

TEST_F(os_shell_test, shell_gets_the_terminal_and_the_screen_comes_back)
{
    ASSERT_FALSE(home.path.empty());
    std::string body = "<title>Here</title>the page itself";
    test_server server({{{"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body}}});
    // The shell notes whether the terminal is in its normal line mode,
    // shows itself, and keeps one line the user types.
    std::string shell = home.path + "/shell.sh";
    {
        FILE *f = std::fopen(shell.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(
            "#!/bin/sh\n"
            "stty -a | grep -q ' icanon' && echo cooked > \"$HOME/mode\"\n"
            "echo SHELL RAN\n"
            "read line\n"
            "echo \"$line\" > \"$HOME/got\"\n",
            f);
        std::fclose(f);
        chmod(shell.c_str(), 0755);
    }
    start(server.base() + "/p", shell);
    ASSERT_TRUE(shows("the page itself")) << output;
    // A first run greets the user first.
    ASSERT_TRUE(shows("Welcome to zemta!")) << output;
    type("\r");
    ASSERT_TRUE(wait_until([&] {
        drain();
        return !on_screen("Welcome to zemta!");
    }));
    type("\033");
    ASSERT_TRUE(shows("File    View")) << output;
    type("\r");
    ASSERT_TRUE(shows("OS shell")) << output;
    type("o");
    ASSERT_TRUE(shows("SHELL RAN")) << output;
    type("hello\r");
    ASSERT_TRUE(wait_until([&] { return file("got") == "hello\n"; }));
    EXPECT_EQ(file("mode"), "cooked\n");
    // Drawn again in full: the page is back and the shell's text gone.
    ASSERT_TRUE(wait_until([&] {
        drain();
        return on_screen("the page itself") && !on_screen("SHELL RAN");
    })) << output;
    // The browser reads the keys again.
    type("q");
    ASSERT_TRUE(shows("Exit Zemta")) << output;
    type("\r");
    int status = 0;
    ASSERT_TRUE(wait_until([&] {
        drain();
        return waitpid(child, &status, WNOHANG) == child;
    }));
    child = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
