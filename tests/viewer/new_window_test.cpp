// A link opened in a new window, end to end: the program runs in a pane of
// a private tmux server and opens the selected link in a new tmux window,
// where a second run of the program shows it.
#include "support/net_harness.h"
#include "support/pty_program.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class new_window_test : public tmux_test {
  protected:
    new_window_test() : tmux_test("new-window") {}

    // The server starts with the test's home and no display, so that tmux
    // is the only way to open a window and every run keeps its files here.
    std::string tmux(const std::string &args)
    {
        return command_output(
            "env -u DISPLAY -u WAYLAND_DISPLAY -u WINDOWID -u STY -u TMUX "
            "HOME='" +
            dir.path + "' TERM=xterm tmux -S '" + socket + "' -f /dev/null " +
            args + " 2>/dev/null");
    }

    bool shows(const std::string &target, const std::string &text)
    {
        return wait_until([&] {
            return tmux("capture-pane -p -t " + target).find(text) !=
                   std::string::npos;
        });
    }
};

} // namespace

TEST_F(new_window_test, link_opens_in_a_new_tmux_window)
{
    // The server serves one connection at a time: the first one closes.
    test_server server(
        {{{http_page("<title>First</title><a href=/next.html>next</a>")}, true},
         {{http_page("<title>Second</title>the linked page")}}});
    // A key of the user's own for the command, which has none by default.
    std::string config = dir.path + "/.zemta";
    ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
    std::ofstream(config + "/user.cfg")
        << "bind main o open-link-in-new-window\n";
    tmux("new-session -d -s b -x 80 -y 25 \"" + std::string(ZEMTA_BINARY) +
         " -no-connect " + server.base() + "/first.html\"");
    ASSERT_TRUE(shows("b", "First")) << tmux("capture-pane -p -t b");
    tmux("send-keys -t b o");
    ASSERT_TRUE(wait_until([&] {
        return tmux("list-windows -t b -F '#{window_index}'") == "0\n1\n";
    })) << tmux("list-windows -t b");
    EXPECT_TRUE(shows("b:1", "the linked page"))
        << tmux("capture-pane -p -t b:1");
    // The page in the first window stays as it was.
    EXPECT_TRUE(shows("b:0", "First"));
    EXPECT_EQ(server.requests().size(), 2u);
}
