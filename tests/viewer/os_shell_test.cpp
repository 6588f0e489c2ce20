// The "OS shell" of the File menu, with the program in a pseudo-terminal:
// the user's shell gets the terminal in its normal mode and reads what is
// typed, and when it ends the browser draws its whole screen again.
#include "support/net_harness.h"
#include "support/pty_program.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

class os_shell_test : public ::testing::Test, protected pty_program {
  protected:
    temp_dir home{"shell"};

    void start(const std::string &url, const std::string &shell)
    {
        // Outside a graphical session the menu offers the shell.
        pty_program::start(ZEMTA_BINARY, {"zemta", "-no-connect", url}, 80, 25,
                           {"CONFIG_DIR", "DISPLAY", "WAYLAND_DISPLAY",
                            "WINDOWID", "STY", "TMUX", "TWDISPLAY", "COLUMNS",
                            "LINES"},
                           {{"HOME", home.path}, {"SHELL", shell}});
    }

    std::string file(const std::string &name)
    {
        return file_bytes(home.path + "/" + name);
    }

    void TearDown() override { stop(); }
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
