// tests/support/pty_program.h: a program of ours run in a pseudo-terminal
// (or in a pane of a private tmux server), for the tests that drive it as
// a user would.
//
// `pty_program` forks the program on a pseudo-terminal of w x h with
// TERM=xterm, the variables named unset and the ones given set, and no
// core files (the crash tests must leave none behind). What it writes is
// followed on a screen model; `shows` reads until a text is on it.
//
// Rules easy to break: every wait has a watchdog (`wait_until`, 20
// seconds) and fails when it runs out, it is no measurement; `stop` kills
// a program still running and must run before the files it uses go away,
// so a fixture calls it in TearDown rather than leaving it to the
// destructor.
#pragma once

#include "support/test_files.h"
#include "support/vt_screen.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/types.h>
#include <termios.h>
#include <utility>
#include <vector>

// Polls `done` every 20 ms; false when 20 seconds went by first.
bool wait_until(const std::function<bool()> &done);

// The standard output of a shell command.
std::string command_output(const std::string &command);

// A tmux command on the private server of `socket`; its standard output.
std::string run_tmux(const std::string &socket, const std::string &args);

// Expects two terminal modes to be the same, flag by flag and in every
// control character.
void expect_same_mode(const termios &a, const termios &b);

struct pty_program {
    int master = -1;
    pid_t child = -1;
    std::string output; // Everything the program wrote.
    screen_model screen;

    pty_program() = default;
    pty_program(const pty_program &) = delete;
    pty_program &operator=(const pty_program &) = delete;
    ~pty_program() { stop(); }

    // Starts `path` with `argv` (argv[0] first) on a terminal of w x h.
    void start(const char *path, const std::vector<std::string> &argv, int w,
               int h, const std::vector<const char *> &unset,
               const std::vector<std::pair<std::string, std::string>> &set);
    // Reads what the program wrote so far.
    void drain();
    // Whether some row of the screen holds the text.
    bool on_screen(const std::string &text) const;
    // Reads until the screen shows the text.
    bool shows(const std::string &text);
    void type(const std::string &keys);
    // Reads until the program ended: its exit status (128 + the signal
    // when killed), or -1 when it did not end.
    int wait_end();
    // The modes of the terminal's slave side, as the program left them.
    termios slave_mode() const;
    // Kills the program if it still runs and closes the terminal.
    void stop();
};

// A private tmux server for each test, its socket in a directory of the
// test's own; the test is skipped where tmux is not installed, and the
// server is killed after it.
class tmux_test : public ::testing::Test {
  protected:
    explicit tmux_test(const std::string &name) : dir(name) {}

    temp_dir dir;
    std::string socket;

    void SetUp() override;
    void TearDown() override;
};
