// The Linux console layer: sizes, the environment, new-window commands,
// titles and the clipboard on the console, commands and workers, and the
// resize watch.
#include "support/leak_check.h"
#include "terminal/os_dep.h"
#include "terminal/terminal.h"
#include "terminal_harness.h"

#include "support/test_files.h"
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

using namespace std::string_literals;

namespace {

// Puts an executable shell script into the directory.
void
write_script(const temp_dir &dir, const std::string &name,
             const std::string &body)
{
    std::string file = dir.path + "/" + name;
    // The stream is a temporary, destroyed at the end of this statement, so the script is written
    // out and closed before anything can run it.
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    // A file made by ofstream has no execute permission, and without it the script could not be
    // started by name.
    chmod(file.c_str(), 0755);
}

// The layer keeps data between calls, such as the clipboard text, so platform_release has to come
// before leak_checked::TearDown; otherwise that memory would still be held when leaks are looked
// for. Tests change environment variables through env rather than directly, which ties the changes
// to the life of the fixture.
class os_dep_test : public leak_checked {
  protected:
    scoped_env env;
    void TearDown() override
    {
        platform_release();
        leak_checked::TearDown();
    }
};

} // namespace

TEST_F(os_dep_test, shell_sanitize_leaves_only_safe_bytes_and_no_option)
{
    // Letters, digits and @ + - . _ stay, and each other byte becomes one underscore, so the
    // length does not change: "$(rm -rf ~)" gives two underscores, "rm", one, "-rf" and three
    // more. A hyphen in first place is replaced as well, so that the result cannot be taken for an
    // option, while "--help" keeps its second one. Bytes are treated singly, which is why a
    // two-byte UTF-8 letter turns into two underscores.
    struct {
        const char *in, *out;
    } const cases[] = {
        {"a b;c", "a_b_c"},
        {"Az09@+-._", "Az09@+-._"},
        {"$(rm -rf ~)", "__rm_-rf___"},
        {"user@host`id`", "user@host_id_"},
        {"-oProxyCommand=evil", "_oProxyCommand_evil"},
        {"--help", "_-help"},
        {"-", "_"},
        {"\xc3\xa9t\xc3\xa9", "__t__"},
        {"", ""},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.in);
        std::string s = tc.in;
        // The text is changed in place. The storage of a std::string is writable and
        // zero-terminated, even when it is empty.
        shell_sanitize(reinterpret_cast<unsigned char *>(s.data()));
        EXPECT_EQ(s, tc.out);
    }
}

TEST_F(os_dep_test, console_size_asks_the_driver_then_the_environment)
{
    int master, slave;
    winsize ws = {};
    ws.ws_col = 100;
    ws.ws_row = 30;
    // A pseudo-terminal gives a real driver to ask: sizes are set through the master side and read
    // through the slave side.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    // Columns and rows are decided separately: a non-zero size from the driver wins, then a valid
    // variable, then 80 by 24. In the fourth row the driver gives 90 columns, so "12x" does not
    // matter, but its zero rows lead to LINES, where -3 is refused and 24 results. 4097 and 0 are
    // refused too. Descriptor -1 stands for having no terminal to ask.
    struct {
        int fd;
        int driver_cols, driver_rows;
        std::optional<std::string> columns, lines;
        int want_cols, want_rows;
    } const cases[] = {
        {slave, 100, 30, "132", "50", 100, 30},
        {slave, 0, 0, "132", "50", 132, 50},
        {slave, 0, 30, std::nullopt, "50", 80, 30},
        {slave, 90, 0, "12x", "-3", 90, 24},
        {-1, 0, 0, "99", std::nullopt, 99, 24},
        {-1, 0, 0, "4097", "0", 80, 24},
        {-1, 0, 0, std::nullopt, std::nullopt, 80, 24},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(std::to_string(tc.driver_cols) + "x" +
                     std::to_string(tc.driver_rows) + " " +
                     tc.columns.value_or("-") + " " + tc.lines.value_or("-"));
        ws.ws_col = static_cast<unsigned short>(tc.driver_cols);
        ws.ws_row = static_cast<unsigned short>(tc.driver_rows);
        ioctl(master, TIOCSWINSZ, &ws);
        env.set("COLUMNS", tc.columns);
        env.set("LINES", tc.lines);
        // Starting from -1 makes a value that console_size failed to fill in visible.
        int cols = -1, rows = -1;
        EXPECT_EQ(console_size(tc.fd, &cols, &rows), 0);
        EXPECT_EQ(cols, tc.want_cols);
        EXPECT_EQ(rows, tc.want_rows);
    }
    int cols;
    // Both result pointers are required; one null is an error, even with a working terminal.
    EXPECT_EQ(console_size(slave, &cols, nullptr), -1);
    EXPECT_EQ(console_resize(100, 40), -1);
    close(master);
    close(slave);
}

TEST_F(os_dep_test, environment_bits_and_the_new_window_ways)
{
    // Any of DISPLAY, WAYLAND_DISPLAY and WINDOWID sets the single bit ENV_XWIN. The ways come in
    // a fixed order, Xterm, Twterm, Screen, Tmux, whatever the order of the variables in the row.
    struct {
        const char *set; // Variables that are set, by name.
        int bits;
        std::vector<std::string> ways;
    } const cases[] = {
        {"", 0, {}},
        {"DISPLAY", ENV_XWIN, {"Xterm"}},
        {"WAYLAND_DISPLAY STY", ENV_XWIN | ENV_SCREEN, {"Xterm", "Screen"}},
        {"WINDOWID TMUX", ENV_XWIN | ENV_TMUX, {"Xterm", "Tmux"}},
        {"TMUX", ENV_TMUX, {"Tmux"}},
        {"TWDISPLAY STY TMUX DISPLAY",
         ENV_XWIN | ENV_SCREEN | ENV_TMUX | ENV_TWIN,
         {"Xterm", "Twterm", "Screen", "Tmux"}},
    };
    const char *const all[] = {"DISPLAY", "WAYLAND_DISPLAY", "WINDOWID", "STY",
                               "TMUX",    "TWDISPLAY"};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.set);
        std::istringstream words(tc.set);
        std::set<std::string> set(std::istream_iterator<std::string>(words),
                                  {});
        // All six variables are set or removed for every row. Otherwise a test run from inside
        // tmux or a desktop session, or the row before, would add bits of its own.
        for (const char *name : all)
            env.set(name, set.count(name) ? std::optional<std::string>("x")
                                          : std::nullopt);
        EXPECT_EQ(detect_environment(), tc.bits);
        const new_window_way **ways = list_new_window_ways(tc.bits);
        std::vector<std::string> texts;
        // The array ends with a null entry, and is itself null when there is no way at all. The
        // caller frees it.
        for (int i = 0; ways && ways[i]; i++)
            texts.push_back(english_text(ways[i]->text));
        EXPECT_EQ(texts, tc.ways);
        EXPECT_EQ(ways == nullptr, tc.ways.empty());
        if (ways)
            mem_free(ways);
    }
    // The OS/2 bit alone names no way here.
    EXPECT_EQ(list_new_window_ways(ENV_OS2VIO), nullptr);
}

TEST_F(os_dep_test, a_new_window_way_runs_its_command_on_the_terminal)
{
    terminal_pipes pipes;
    ASSERT_TRUE(pipes.open([](window *, event *, int) {}));
    pipes.send(init_stream(20, 5));
    // Discards what the terminal wrote while starting, so that the comparison below sees the
    // commands alone.
    pipes.take_output();
    const new_window_way **ways =
        list_new_window_ways(ENV_XWIN | ENV_SCREEN | ENV_TMUX);
    ASSERT_NE(ways, nullptr);
    env.set("ZEMTA_XTERM", std::nullopt);
    ways[0]->open(pipes.term, "/usr/bin/zemta", "-base-session 2");
    // Set after the list was made and after one window was opened, which shows that the variable
    // is read at each opening. Its value replaces the whole "xterm -e" part, not just the program
    // name.
    env.set("ZEMTA_XTERM", "urxvt -e");
    ways[0]->open(pipes.term, "/usr/bin/zemta", "-base-session 2");
    ways[1]->open(pipes.term, "zemta", "url");
    ways[2]->open(pipes.term, "zemta", "url");
    // Each request is two zero bytes, the command and two more zero bytes. The s suffix is needed
    // because a plain C string would end at the first zero.
    EXPECT_EQ(pipes.take_output(),
              "\0\0xterm -e /usr/bin/zemta -base-session 2\0\0"s
              "\0\0urxvt -e /usr/bin/zemta -base-session 2\0\0"s
              "\0\0screen zemta url\0\0"s
              "\0\0tmux new-window zemta url\0\0"s);
    mem_free(ways);
    pipes.close();
}

TEST_F(os_dep_test, titles_on_the_console_are_clean_and_cut)
{
    // Byte 1 becomes a space, while ESC, BEL, DEL and C1 bytes are dropped. With ESC and BEL gone,
    // a sequence inside a title is reduced to harmless text such as "]0;y" and cannot end the
    // title early. The limit of 59 bytes counts what is left after cleaning: 70 ESC bytes followed
    // by "ok" still give "ok". In the last row 58 bytes are used and the next character needs two,
    // so it is left out whole.
    struct {
        std::string title;
        bool utf8;
        std::string sent;
    } const cases[] = {
        {"Zemta", false, "\033]2;Zemta\a"},
        {"a\x01z", false, "\033]2;a z\a"},
        {"x\033]0;y\az\x9c\x7f", false, "\033]2;x]0;yz\a"},
        {std::string(80, 't'), false, "\033]2;" + std::string(59, 't') + "\a"},
        {std::string(70, '\033') + "ok", false, "\033]2;ok\a"},
        // On an 8-bit console the bytes of UTF-8 that are C1 controls
        // there go; on a UTF-8 console the characters stay whole, and only
        // the C1 controls as characters go, and bytes that form none.
        {"\xE6\x97\xA5\xC3\x9B", false, "\033]2;\xE6\xA5\xC3\a"},
        {"\xE6\x97\xA5\xC3\x9B", true, "\033]2;\xE6\x97\xA5\xC3\x9B\a"},
        {"a\xC2\x9B"
         "b\x9B"
         "c\xE6\x97",
         true, "\033]2;abc\a"},
        // Cut at 59 bytes, never inside a character.
        {std::string(58, 't') + "\xC3\xA9", true,
         "\033]2;" + std::string(58, 't') + "\a"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(escape_bytes(tc.title));
        // Both sides are escaped so that a failure message shows the control bytes as text instead
        // of sending them to the terminal of whoever runs the test.
        EXPECT_EQ(escape_bytes(capture_stdout([&] {
                      console_title_set(as_bytes(tc.title.c_str()), tc.utf8);
                  })),
                  escape_bytes(tc.sent));
    }
    EXPECT_EQ(capture_stdout([] { console_title_set(nullptr, true); }), "");
    // On xterm-like terminals these sequences push the titles on a stack and pop them again.
    EXPECT_EQ(capture_stdout([] {
                  console_title_save();
                  console_title_restore();
              }),
              "\033[22;0t\033[23;0t");
}

TEST_F(os_dep_test, the_clipboard_is_kept_here_and_sent_as_osc_52)
{
    // Without a display variable no outside program is asked, so the reads below come from the
    // buffer of this process.
    env.set("DISPLAY", std::nullopt);
    env.set("WAYLAND_DISPLAY", std::nullopt);
    // Null means that nothing has been written yet. It differs from the first row below, where an
    // empty text was written and an empty string comes back.
    EXPECT_EQ(clipboard_read(), nullptr);
    struct {
        const char *text, *base64;
    } const cases[] = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {"hello \xff", "aGVsbG8g/w=="},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.text);
        EXPECT_EQ(capture_stdout([&] { clipboard_write(as_bytes(tc.text)); }),
                  "\033]52;c;"s + tc.base64 + "\a");
        unsigned char *got = clipboard_read();
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(as_chars(got), tc.text);
        mem_free(got);
    }
}

TEST_F(os_dep_test, the_system_clipboard_fills_the_buffer_when_it_answers)
{
    temp_dir dir("os");
    // The script insists on the exact arguments. With others it exits with 2, the buffer stays as
    // it was and the row that expects "from x" fails.
    write_script(dir, "xclip",
                 "[ \"$*\" = '-o -selection clipboard' ] || exit 2\n"
                 "printf 'from x'");
    write_script(dir, "wl-paste",
                 "[ \"$*\" = '-n' ] || exit 2\nprintf 'from wayland'");
    // PATH holds nothing but this directory, so real clipboard programs on the machine are not
    // found. The scripts still run, as /bin/sh is named by its full path and the commands they use
    // are built into the shell.
    env.set("PATH", dir.path);
    capture_stdout([] { clipboard_write(as_bytes("mine")); });

    // The rows build on each other, since a successful read replaces the kept text. With both
    // variables set Wayland is preferred.
    struct {
        std::optional<std::string> display, wayland;
        const char *want;
    } const cases[] = {
        {std::nullopt, std::nullopt, "mine"},
        {":9", std::nullopt, "from x"},
        {":9", "wayland-1", "from wayland"},
        {std::nullopt, std::nullopt, "from wayland"}, // Kept from the last.
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.want);
        env.set("DISPLAY", tc.display);
        env.set("WAYLAND_DISPLAY", tc.wayland);
        unsigned char *got = clipboard_read();
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(as_chars(got), tc.want);
        mem_free(got);
    }

    // A program that fails leaves the buffer as it was.
    write_script(dir, "xclip", "printf partial; exit 1");
    env.set("DISPLAY", ":9");
    env.set("WAYLAND_DISPLAY", std::nullopt);
    unsigned char *got = clipboard_read();
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(as_chars(got), "from wayland");
    mem_free(got);
}

namespace {
// The program's reaper: collects every finished child it is told about.
void
reap_all(int)
{
    // A signal handler can run between a failed call and the test of errno, and waitpid may change
    // it, so the value is put back at the end.
    int saved = errno;
    // Several children that end close together may raise a single SIGCHLD, hence the loop; WNOHANG
    // keeps it from waiting for those still running.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}
} // namespace

TEST_F(os_dep_test, exe_gives_the_status_even_beside_a_reaper)
{
    // The reaper waits for any child, so it could collect the one that exe started and take its
    // status away. exe has to return the right status all the same.
    struct sigaction sa = {}, old_chld, old_int;
    sa.sa_handler = reap_all;
    sigaction(SIGCHLD, &sa, &old_chld);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &old_int);
    // A death by signal is reported as 128 plus its number: 9 gives 137 and SIGINT, 2, gives 130.
    // An ignored signal stays ignored across exec, so without a reset in the child the fifth
    // command would go on to exit 0. 127 is what the shell answers for a program it cannot find.
    struct {
        const char *command;
        int status;
    } const cases[] = {
        {"true", 0},
        {"exit 3", 3},
        {"sleep 0.1; exit 42", 42},
        {"kill -9 $$", 137},
        // The command sees the default action, not the program's ignore.
        {"kill -INT $$; exit 0", 130},
        {"exec /nonexistent/program", 127},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.command);
        EXPECT_EQ(exe(tc.command), tc.status);
    }
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGCHLD, &old_chld, nullptr);
}

namespace {
// Worker: writes back its data reversed, and whether SIGINT is blocked.
void
reverse_worker(void *data, int fd)
{
    std::string s(static_cast<const char *>(data));
    std::string r(s.rbegin(), s.rend());
    sigset_t mask;
    // With a null new mask this call changes nothing and just reports the current one.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    r += sigismember(&mask, SIGINT) ? "+blocked" : "+open";
    [[maybe_unused]] ssize_t n = write(fd, r.data(), r.size());
}

std::string
read_to_end(int fd)
{
    std::string s;
    char buf[256];
    for (;;) {
        // The descriptor is non-blocking, so poll does the waiting. Its limit of ten seconds turns
        // a stuck worker into a failure instead of a test that hangs.
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) {
            ADD_FAILURE() << "the worker did not finish";
            break;
        }
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EAGAIN)
            continue;
        if (n <= 0)
            break;
        s.append(buf, static_cast<std::size_t>(n));
    }
    return s;
}
} // namespace

TEST_F(os_dep_test, a_worker_gets_its_own_copy_and_no_signals)
{
    char data[] = "lookup me";
    // sizeof counts the terminator, 10 bytes for the 9 characters, which the worker needs because
    // it reads its data as a C string.
    int fd = spawn_worker(reverse_worker, data, sizeof data);
    ASSERT_GE(fd, 0);
    std::memset(data, 'X', sizeof data - 1); // The worker has its copy.
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    // The zero byte at the end is not written by reverse_worker, which sends just its text;
    // spawn_worker's side adds it.
    EXPECT_EQ(read_to_end(fd), "em pukool+blocked\0"s);
    close(fd);
    EXPECT_EQ(spawn_worker(reverse_worker, data, -1), -1);
}

TEST_F(os_dep_test, the_commands_of_the_own_console_run_in_a_worker)
{
    // A terminal on descriptor 1 is the master's own console: its commands
    // run here, and the file is deleted afterwards.
    temp_dir dir("os");
    std::string file = dir.path + "/viewed";
    std::ofstream(file) << "x";
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    terminal *term = term_init(in[0], 1, [](window *, event *, int) {});
    ASSERT_NE(term, nullptr);
    // The copy in "seen" is the proof that the command ran while the file still existed.
    std::string command = "cat '" + file + "' > '" + dir.path + "/seen'";
    std::set<int> watched;
    // term_exec does not hand back the worker's descriptor. The watched ones are noted first, so
    // that the new one can be told apart afterwards.
    for (int fd = 0; fd < LOOP_FD_SETSIZE; fd++)
        if (get_handler(fd, HANDLER_READ))
            watched.insert(fd);
    term_exec(term, as_bytes(command.c_str()), as_bytes(file.c_str()));
    // The worker's pipe is watched by the loop; run it until it is closed.
    int worker = -1;
    for (int fd = 0; fd < LOOP_FD_SETSIZE; fd++)
        if (get_handler(fd, HANDLER_READ) && !watched.count(fd))
            worker = fd;
    ASSERT_GE(worker, 0);
    read_to_end(worker);
    // The pipe was drained above and stays at end of file, so the handler, called by hand in place
    // of the loop, sees the end and stops watching.
    reinterpret_cast<handler_fn>(get_handler(worker, HANDLER_READ))(
        get_handler(worker, HANDLER_DATA));
    EXPECT_EQ(get_handler(worker, HANDLER_READ), nullptr);
    EXPECT_NE(access(file.c_str(), F_OK), 0) << "the file is deleted";
    std::ifstream seen(dir.path + "/seen");
    std::string text;
    seen >> text;
    EXPECT_EQ(text, "x");
    // Titles of the own console go straight to it.
    EXPECT_EQ(capture_stdout([&] { term_set_title(term, as_bytes("T\033")); }),
              "\033]2;T\a");
    term_destroy(term);
    // The flag is shared by the whole process; left set, it would end the loop of a later test.
    loop_terminate = false;
    close(in[1]);
    // Destroying the console's terminal leaves hang-up and interrupt
    // ignored, as they were before the loop routed them.
    struct sigaction now;
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    // Signal actions belong to the process too, so the defaults are put back for the tests that
    // follow.
    signal(SIGHUP, SIG_DFL);
    signal(SIGINT, SIG_DFL);
}

namespace {
// The callbacks are plain functions that cannot capture variables, so what they share is kept
// here. A watchdog of -1 means that no timer is pending.
int resize_calls;
int watchdog = -1;
void
resized(void *)
{
    resize_calls++;
    loop_terminate = true;
    if (watchdog >= 0)
        timer_kill(watchdog);
    watchdog = -1;
}
} // namespace

TEST_F(os_dep_test, a_resize_signal_reaches_the_loop)
{
    resize_calls = 0;
    loop_terminate = false;
    event_loop_run(
        [](void *) {
            watchdog = timer_add(
                10000,
                [](void *) {
                    // The timer has fired and its number is no longer valid; clearing it keeps
                    // resized from killing it.
                    watchdog = -1;
                    ADD_FAILURE() << "no resize arrived";
                    loop_terminate = true;
                },
                nullptr);
            watch_console_size(0, resized, nullptr);
            // Both signals are raised inside one callback, before the loop gets a turn, so they
            // must be merged into a single call of resized.
            raise(SIGWINCH);
            raise(SIGWINCH);
        },
        nullptr);
    EXPECT_EQ(resize_calls, 1) << "two signals before a turn are one change";
    unwatch_console_size(0);
    raise(SIGWINCH); // Ignored now.
    EXPECT_EQ(resize_calls, 1);
    loop_terminate = false;
}

TEST_F(os_dep_test, raw_mode_keeps_signals_and_output_processing)
{
    termios t = {};
    t.c_iflag = ICRNL | IXON | BRKINT | ISTRIP;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ECHO | ICANON | ISIG | IEXTEN | TOSTOP | ECHONL;
    t.c_cflag = CS7 | PARENB | CREAD;
    // ISIG stays so that Ctrl-C still raises the interrupt, and OPOST with ONLCR so that a newline
    // still returns to the first column. Clearing ISTRIP and PARENB and choosing CS8 lets all
    // eight bits of a byte through, which UTF-8 needs. With ICANON off, VMIN 1 and VTIME 0 make a
    // read wait for one byte, without a time limit.
    make_raw_mode(&t);
    EXPECT_EQ(t.c_iflag, 0u);
    EXPECT_EQ(t.c_oflag, static_cast<tcflag_t>(OPOST | ONLCR));
    EXPECT_EQ(t.c_lflag, static_cast<tcflag_t>(ISIG | TOSTOP));
    EXPECT_EQ(t.c_cflag, static_cast<tcflag_t>(CS8 | CREAD));
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
}
