// The browser as a user runs it: the program in a pseudo-terminal and in
// tmux, against a loopback HTTP server, scrolls a page and quits; the
// terminal's modes and its screen are afterwards what they were before,
// also when the program is ended by SIGTERM or stopped and continued. A
// bookmark added in one run is in its file even when the run is killed.
#include "core/unicode.h"
#include "support/net_harness.h"
#include "support/pty_program.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// A page of three screens at 80 x 25.
std::string
long_page()
{
    std::string body = "<title>Numbers</title>";
    for (int i = 1; i <= 60; i++)
        body += "line " + std::to_string(i) + "<br>";
    return http_page(body);
}

class browse_pty_test : public ::testing::Test, protected pty_program {
  protected:
    temp_dir home{"browse"};
    // Set in the program's environment as well.
    std::vector<std::pair<std::string, std::string>> env;

    void start(const std::string &url)
    {
        std::vector<std::pair<std::string, std::string>> set = {
            {"HOME", home.path}};
        set.insert(set.end(), env.begin(), env.end());
        pty_program::start(ZEMTA_BINARY, {"zemta", "-no-connect", url}, 80, 25,
                           {"CONFIG_DIR", "DISPLAY", "WINDOWID", "STY", "TMUX",
                            "TWDISPLAY", "COLUMNS", "LINES"},
                           set);
    }

    // Answers the exit question if one is asked; false when the program
    // did neither ask nor end.
    bool quit()
    {
        type("q");
        int status;
        return wait_until([&] {
            drain();
            if (on_screen("Exit Zemta")) {
                type("\r");
                screen.resize(80, 25);
            }
            return waitpid(child, &status, WNOHANG) == child &&
                   (child = -1,
                    exit_status = WIFEXITED(status) ? WEXITSTATUS(status)
                                                    : 128 + WTERMSIG(status),
                    true);
        });
    }

    int exit_status = -1;

    void TearDown() override { stop(); }
};

} // namespace

TEST_F(browse_pty_test, page_scrolls_and_quit_gives_the_terminal_back)
{
    test_server server({{{long_page()}}});
    start(server.base() + "/n.html");
    termios before = slave_mode();
    ASSERT_TRUE(shows("Numbers (p1 of 3)")) << output;
    EXPECT_EQ(screen.title, "Zemta - Numbers");
    // The first run greets; Enter closes the box.
    ASSERT_TRUE(shows("Welcome to zemta!")) << output;
    type("\r");
    ASSERT_TRUE(wait_until([&] {
        drain();
        return !on_screen("Welcome");
    }));
    type("\033[6~"); // PageDown
    ASSERT_TRUE(shows("Numbers (p2 of 3)")) << output;
    EXPECT_EQ(screen.row(1), "   line 24" + std::string(70, ' '));
    type("\033[B"); // Down
    ASSERT_TRUE(quit());
    EXPECT_EQ(exit_status, 0);
    drain();
    EXPECT_NE(output.find("\033[?1049l"), std::string::npos)
        << "the screen as it was before comes back";
    expect_same_mode(slave_mode(), before);
}

TEST_F(browse_pty_test, sigterm_and_ctrl_c_also_give_the_terminal_back)
{
    struct {
        const char *name;
        bool interrupt; // Ctrl-C typed, else SIGTERM sent.
        int status;
    } const cases[] = {
        {"termination signal", false, 2},
        {"Ctrl-C quits at once", true, 0},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        test_server server({{{long_page()}}});
        output.clear();
        start(server.base() + "/n.html");
        termios before = slave_mode();
        ASSERT_TRUE(shows("Numbers (p1 of 3)")) << output;
        if (tc.interrupt)
            type("\003");
        else
            kill(child, SIGTERM);
        EXPECT_EQ(wait_end(), tc.status);
        EXPECT_NE(output.find("\033[?1049l"), std::string::npos);
        expect_same_mode(slave_mode(), before);
        close(master);
        master = -1;
    }
}

// The editor of a text area gets the console: the script reads what is
// typed there, and its text goes into the area and with the form.
TEST_F(browse_pty_test, editor_of_a_text_area_runs_on_the_console)
{
    std::string script = home.path + "/editor.sh";
    {
        FILE *f = std::fopen(script.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("#!/bin/sh\nread line\nprintf '%s' \"$line\" > \"$1\"\n", f);
        std::fclose(f);
        chmod(script.c_str(), 0700);
    }
    env = {{"VISUAL", script}, {"TMPDIR", home.path}};
    std::string body = "<title>Form</title><form action=/r>"
                       "<textarea name=t rows=2 cols=20>old</textarea>"
                       "<input type=submit value=Go></form>";
    std::string page = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                       "Content-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string done = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                       "Content-Length: 19\r\n\r\n<title>Sent</title>";
    test_server server({{{page}}, {{done}}});
    start(server.base() + "/f.html");
    ASSERT_TRUE(shows("Welcome to zemta!")) << output;
    type("\r");
    ASSERT_TRUE(wait_until([&] {
        drain();
        return !on_screen("Welcome");
    }));
    // The text area is the first link, selected already.
    type("\033OS"); // F4: the editor.
    usleep(300000);
    type("from the editor\r");
    // The area shows it (the terminal's echo has no underscores).
    ASSERT_TRUE(shows("from the editor_____")) << output;
    type("\033[B"); // The button.
    type("\r");
    ASSERT_TRUE(wait_until([&] {
        drain();
        return server.requests().size() >= 2;
    })) << output;
    EXPECT_EQ(server.requests()[1].bytes.substr(0, 32),
              "GET /r?t=from+the+editor HTTP/1.");
    ASSERT_TRUE(quit());
}

// A program for a mail address runs on the terminal with the keys: what
// is typed while it runs reaches it, not the browser, and the browser has
// the terminal back afterwards. The address arrives sanitised.
TEST_F(browse_pty_test, mail_program_gets_the_console_while_it_runs)
{
    std::string dir = home.path + "/.zemta";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::string script = home.path + "/mail.sh";
    std::string out = home.path + "/out";
    {
        FILE *f = std::fopen(script.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f,
                     "#!/bin/sh\nprintf 'type a line: '\nread line\n"
                     "echo \"$1 $line\" > '%s'\n",
                     out.c_str());
        std::fclose(f);
        chmod(script.c_str(), 0755);
        f = std::fopen((dir + "/zemta.cfg").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "mailto \"%s %%\" 1\n", script.c_str());
        std::fclose(f);
    }
    start("mailto:me;rm$x@host");
    ASSERT_TRUE(shows("type a line:")) << output;
    type("hello\r");
    ASSERT_TRUE(wait_until([&] {
        drain();
        FILE *f = std::fopen(out.c_str(), "r");
        if (f)
            std::fclose(f);
        return f != nullptr;
    }));
    usleep(100000);
    FILE *f = std::fopen(out.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[256] = "";
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    std::fclose(f);
    EXPECT_STREQ(line, "me_rm_x@host hello\n");
    // The browser reads the keys again: q asks, Enter answers.
    ASSERT_TRUE(quit());
    EXPECT_EQ(exit_status, 0);
}

// A bookmark added through its dialog is in the file at once: a run killed
// right after the change leaves it complete, and the next run goes to it
// from the manager.
TEST_F(browse_pty_test, bookmark_survives_a_kill_and_takes_the_next_run_there)
{
    std::string other = "<title>Other</title>elsewhere";
    std::string other_reply = http_page(other);
    test_server server({{{long_page()}}, {{other_reply}}, {{long_page()}}});
    start(server.base() + "/n.html");
    ASSERT_TRUE(shows("Welcome to zemta!")) << output;
    type("\r");
    ASSERT_TRUE(shows("Numbers (p1 of 3)")) << output;
    type("a");
    ASSERT_TRUE(shows("Add bookmark")) << output;
    type("\r");
    ASSERT_TRUE(wait_until([&] {
        drain();
        return !on_screen("Add bookmark");
    }));
    kill(child, SIGKILL);
    EXPECT_EQ(wait_end(), 128 + SIGKILL);
    close(master);
    master = -1;
    EXPECT_EQ(file_bytes(home.path + "/.zemta/bookmarks"),
              "Numbers|" + server.base() + "/n.html\n");

    output.clear();
    start(server.base() + "/o.html");
    ASSERT_TRUE(shows("Other")) << output;
    type("s");
    ASSERT_TRUE(shows("Bookmark manager")) << output;
    EXPECT_TRUE(on_screen("Numbers"));
    type("\r");
    ASSERT_TRUE(shows("Numbers (p1 of 3)")) << output;
    EXPECT_FALSE(on_screen("Bookmark manager"));
    ASSERT_TRUE(quit());
    EXPECT_EQ(exit_status, 0);
}

// The language of the configuration file speaks on a 7-bit terminal with
// its letters made plain, asks before quitting in that language, and the
// run ends without a block left over: the converted texts are freed.
TEST_F(browse_pty_test, language_from_the_configuration_on_a_7_bit_terminal)
{
    std::string dir = home.path + "/.zemta";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    FILE *f = std::fopen((dir + "/zemta.cfg").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("language German\n", f);
    std::fclose(f);
    test_server server({{{long_page()}}});
    const char *locale = std::getenv("LC_ALL");
    std::string saved = locale ? locale : "";
    setenv("LC_ALL", "C", 1);
    start(server.base() + "/n.html");
    if (locale)
        setenv("LC_ALL", saved.c_str(), 1);
    else
        unsetenv("LC_ALL");
    ASSERT_TRUE(shows("Numbers (p1 of 3)")) << output;
    // The document information: "Größe" has letters the page lacks.
    type("=");
    ASSERT_TRUE(shows(" Information ")) << output;
    EXPECT_TRUE(on_screen("Grosse: ")) << output;
    type("\r");
    type("q");
    ASSERT_TRUE(shows("Soll Zemta wirklich beendet werden?")) << output;
    type("\r");
    int status = 0;
    ASSERT_TRUE(wait_until([&] {
        drain();
        return waitpid(child, &status, WNOHANG) == child;
    }));
    child = -1;
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

namespace {

std::string
rstrip_lines(const std::string &text)
{
    std::string out, line;
    for (char c : text) {
        if (c != '\n') {
            line += c;
            continue;
        }
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out += line + "\n";
        line.clear();
    }
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

class browse_tmux_test : public tmux_test {
  protected:
    browse_tmux_test() : tmux_test("browse-tmux") {}

    std::string pane() { return run_tmux(socket, "capture-pane -p -t b"); }

    bool pane_shows(const std::string &text)
    {
        return wait_until(
            [&] { return pane().find(text) != std::string::npos; });
    }

    void keys(const std::string &k) { run_tmux(socket, "send-keys -t b " + k); }

    // Quits, answering the exit question when it is asked.
    bool quit()
    {
        keys("q");
        return wait_until([&] {
            std::string p = pane();
            if (p.find("Exit Zemta") != std::string::npos)
                keys("Enter");
            return p.find("AFTER") != std::string::npos;
        });
    }

    // A shell script in the pane: the modes and a line before, the
    // program (its pid in a file), the modes and a line after.
    void start(const std::string &url, const std::string &locale = "C")
    {
        std::string d = dir.path;
        std::string lc = " LC_ALL=" + locale;
        std::string script =
            "stty -g > " + d + "/before; echo BEFORE; sh -c 'echo $$ > " + d +
            "/pid; exec env HOME=" + d + " TERM=xterm" + lc + " " +
            ZEMTA_BINARY + " -no-connect " + url + "'; echo status $?; " +
            "stty -g > " + d + "/after; echo AFTER; sleep 60";
        run_tmux(socket, "new-session -d -s b -x 80 -y 25 \"" + script + "\"");
    }

    std::string file(const std::string &name)
    {
        return file_bytes(dir.path + "/" + name);
    }
};

} // namespace

TEST_F(browse_tmux_test, page_scrolls_and_quit_restores_modes_and_screen)
{
    test_server server({{{long_page()}}});
    start(server.base() + "/n.html");
    ASSERT_TRUE(pane_shows("Numbers (p1 of 3)")) << pane();
    ASSERT_TRUE(pane_shows("Welcome to zemta!")) << pane();
    keys("Enter");
    keys("PageDown");
    ASSERT_TRUE(pane_shows("Numbers (p2 of 3)")) << pane();
    EXPECT_NE(pane().find("line 24"), std::string::npos);
    EXPECT_EQ(pane().find("Welcome"), std::string::npos);
    keys("Down");
    ASSERT_TRUE(quit()) << pane();
    EXPECT_EQ(rstrip_lines(pane()), "BEFORE\nstatus 0\nAFTER");
    EXPECT_FALSE(file("before").empty());
    EXPECT_EQ(file("before"), file("after"));
}

// A page with a table of wide characters.
static std::string
cjk_table_reply()
{
    std::string body = "<meta charset=utf-8><title>\xE8\xA1\xA8</title>"
                       "<table border=1><tr><td>\xE6\x97\xA5\xE6\x9C\xAC"
                       "<td>caf\xC3\xA9<tr><td>x<td>\xE4\xB8\xAD</table>";
    return http_page(body);
}

// In a UTF-8 locale the terminal gets UTF-8: the page's characters as
// they are, wide ones taking two columns so that a table's frame of box
// drawing stays straight.
TEST_F(browse_tmux_test, a_utf8_terminal_shows_wide_characters_in_a_table)
{
    test_server server({{{cjk_table_reply()}}});
    start(server.base() + "/t.html", "C.UTF-8");
    ASSERT_TRUE(pane_shows("Welcome to zemta!")) << pane();
    keys("Enter");
    ASSERT_TRUE(pane_shows("\xE2\x94\x82 \xE6\x97\xA5\xE6\x9C\xAC \xE2\x94\x82 "
                           "caf\xC3\xA9 \xE2\x94\x82"))
        << pane();
    // Every row of the table is as wide as its top line, counted in cells.
    std::string p = pane();
    int widths[5] = {};
    int rows = 0;
    for (std::size_t at = 0, nl; rows < 5 && (nl = p.find('\n', at)) != p.npos;
         at = nl + 1) {
        std::string line = p.substr(at, nl - at);
        if (line.find("\xE2\x94") == std::string::npos)
            continue;
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        widths[rows++] = utf8_width(as_bytes(line.c_str()));
    }
    ASSERT_EQ(rows, 5) << p;
    for (int w : widths)
        EXPECT_EQ(w, widths[0]) << p;
    EXPECT_NE(p.find("\xE8\xA1\xA8"), std::string::npos) << p; // The title.
    ASSERT_TRUE(quit()) << pane();
}

// A page with a table of characters with marks that Unicode has no one
// character for.
static std::string
marks_table_reply()
{
    std::string body = "<meta charset=utf-8><table border=1><tr>"
                       "<td>\u0E40\u0E01\u0E47\u0E1A<td>q\u0301x"
                       "<tr><td>\u0939\u093F\u0928\u094D\u0926\u0940"
                       "<td>\u0BA4\u0BAE\u0BBF\u0BB4\u0BCD</table>";
    return http_page(body);
}

// The terminal puts each mark in the column of the letter before it, as
// the redraw expects: the marks show, and the frame of the table stays
// straight.
TEST_F(browse_tmux_test, a_utf8_terminal_shows_marks_on_their_letters)
{
    test_server server({{{marks_table_reply()}}});
    start(server.base() + "/m.html", "C.UTF-8");
    ASSERT_TRUE(pane_shows("Welcome to zemta!")) << pane();
    keys("Enter");
    ASSERT_TRUE(pane_shows("\u0E40\u0E01\u0E47\u0E1A")) << pane();
    std::string p = pane();
    EXPECT_NE(p.find("q\u0301x"), std::string::npos) << p;
    EXPECT_NE(p.find("\u0939\u093F\u0928\u094D\u0926\u0940"), std::string::npos)
        << p;
    EXPECT_NE(p.find("\u0BA4\u0BAE\u0BBF\u0BB4\u0BCD"), std::string::npos) << p;
    // Every line of the table ends in the same column.
    int widths[5] = {};
    int rows = 0;
    for (std::size_t at = 0, nl; rows < 5 && (nl = p.find('\n', at)) != p.npos;
         at = nl + 1) {
        std::string line = p.substr(at, nl - at);
        if (line.find("\xE2\x94") == std::string::npos)
            continue;
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        widths[rows++] = utf8_width(as_bytes(line.c_str()));
    }
    ASSERT_EQ(rows, 5) << p;
    for (int w : widths)
        EXPECT_EQ(w, widths[0]) << p;
    ASSERT_TRUE(quit()) << pane();
}

TEST_F(browse_tmux_test, the_c_locale_gets_the_same_page_as_7_bit_text)
{
    test_server server({{{cjk_table_reply()}}});
    start(server.base() + "/t.html", "C");
    ASSERT_TRUE(pane_shows("Welcome to zemta!")) << pane();
    keys("Enter");
    ASSERT_TRUE(pane_shows("| ** | cafe |")) << pane();
    ASSERT_TRUE(quit()) << pane();
}

TEST_F(browse_tmux_test, stop_continue_and_sigterm_in_a_shell)
{
    if (std::system("command -v dash >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "dash is not installed";
    test_server server({{{long_page()}}});
    std::string d = dir.path;
    // dash keeps the mode a stopped or ended job leaves, so what stty
    // reports afterwards is what the program left behind.
    run_tmux(socket,
             "new-session -d -s b -x 80 -y 25 \"env PS1='$ ' dash -i\"");
    auto shell = [&](const std::string &line) {
        keys("-l '" + line + "'");
        keys("Enter");
    };
    shell("stty -g > " + d + "/before; sh -c \"echo \\$\\$ > " + d +
          "/pid; exec env HOME=" + d + " TERM=xterm " + ZEMTA_BINARY +
          " -no-connect " + server.base() + "/n.html\"");
    ASSERT_TRUE(pane_shows("Numbers (p1 of 3)")) << pane();

    // Ctrl-Z: the shell gets its screen and its mode back...
    keys("C-z");
    ASSERT_TRUE(wait_until([&] {
        return pane().find("Numbers") == std::string::npos;
    })) << pane();
    shell("stty -g > " + d + "/stopped");
    ASSERT_TRUE(wait_until([&] { return !file("stopped").empty(); }));
    EXPECT_EQ(file("stopped"), file("before"));
    // ... and fg brings the page back, drawn whole.
    shell("fg");
    ASSERT_TRUE(pane_shows("Numbers (p1 of 3)")) << pane();
    ASSERT_TRUE(pane_shows("Welcome to zemta!")) << pane();
    keys("Enter");
    keys("PageDown");
    ASSERT_TRUE(pane_shows("Numbers (p2 of 3)")) << pane();

    int pid = std::atoi(file("pid").c_str());
    ASSERT_GT(pid, 0);
    kill(pid, SIGTERM);
    ASSERT_TRUE(wait_until([&] {
        return pane().find("Numbers") == std::string::npos;
    })) << pane();
    // The job was continued by fg: $? is the program's own exit code.
    shell("echo ended $?");
    ASSERT_TRUE(pane_shows("ended 2")) << pane();
    shell("stty -g > " + d + "/after");
    ASSERT_TRUE(wait_until([&] { return !file("after").empty(); }));
    EXPECT_EQ(file("after"), file("before"));
    EXPECT_NE(pane().find("stty -g > "), std::string::npos)
        << "the shell's own screen is back";
}
