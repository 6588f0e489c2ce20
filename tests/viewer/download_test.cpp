// Downloads from scripted HTTP servers on 127.0.0.1 into a temporary
// directory: the file's contents and time, the overwrite question, the
// errors (a directory that cannot be written, a full device, a reset
// connection, a 404), redirects, the progress dialog with and without a
// size, Background, the Downloads menu and Abort, the exit question; the
// type query opening a document with an association, a mailcap entry or
// not at all; the programs of mail and telnet addresses.
#include "viewer/download.h"

#include "config/default.h"
#include "core/select.h"
#include "document/fdcache.h"
#include "document/mailcap.h"
#include "document/types.h"
#include "net/cache.h"
#include "support/big_body.h"
#include "support/net_harness.h"
#include "support/screen_harness.h"
#include "support/session_fixture.h"
#include "terminal/os_dep.h"
#include "ui/menu.h"
#include "viewer/session.h"
#include "viewer/view.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace std::string_literals;

namespace {

// Puts together a whole 200 reply, with Content-Length taken from the body, so "abc" is announced
// as 3 bytes. The text in extra goes straight in before the blank line that ends the headers, so
// each header in it must bring its own \r\n.
std::string
http_body(const std::string &body, const std::string &extra = "",
          const std::string &type = "application/octet-stream")
{
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extra + "\r\n" + body;
}

// Reads in binary mode, so the bytes compare exactly with what the server sent. A file that cannot
// be opened gives an empty string, the same as an empty file; where that difference matters the
// tests call exists().
std::string
read_file(const std::string &name)
{
    std::ifstream f(name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// lstat looks at the name itself, so a symbolic link counts as existing even when its target is
// gone. Any failure of the call, not just a missing name, gives false.
bool
exists(const std::string &name)
{
    struct stat st;
    return lstat(name.c_str(), &st) == 0;
}

// The commands the terminal handed to the user's side: (flag, command,
// file) from "\0" flag command "\0" file "\0" in its output.
struct handed_command {
    // 1 where the command takes over the terminal and is waited for, 0 where it runs detached.
    int flag;
    // The file is the one to be deleted once the command has ended; it is empty when nothing is to
    // be deleted then, as for a detached viewer.
    std::string command, file;
};

// Walks the output from one zero byte to the next. For "\0" 1 "ls" "\0" "\0" the flag is at index
// 1, the command runs from 2 up to the zero at 4, and the zero at 5 ends an empty file name, which
// gives {1, "ls", ""} and a restart at 6. Output in between that holds no zero byte is passed
// over.
std::vector<handed_command>
commands_in(const std::string &out)
{
    std::vector<handed_command> v;
    std::size_t at = 0;
    while ((at = out.find('\0', at)) != std::string::npos &&
           at + 1 < out.size()) {
        // The cast keeps a byte of 0x80 or more from turning into a negative flag where char is
        // signed.
        int flag = static_cast<unsigned char>(out[at + 1]);
        std::size_t c = at + 2;
        std::size_t ce = out.find('\0', c);
        // A record that the output cuts off is dropped, here as well as after the file name below,
        // so a caller sees complete commands only.
        if (ce == std::string::npos)
            break;
        std::size_t fe = out.find('\0', ce + 1);
        if (fe == std::string::npos)
            break;
        // Terminal functions (the title) have no command.
        if (ce > c)
            v.push_back(
                {flag, out.substr(c, ce - c), out.substr(ce + 1, fe - ce - 1)});
        // Goes on behind the closing zero; starting at it would take the end of this record for
        // the start of another and shift the fields that follow.
        at = fe + 1;
    }
    return v;
}

// Gives each test a directory of its own and puts back the global options that the tests change.
// Tests either call start(), which names the file directly, or go through the dialogs with keys,
// and then use act() to run the loop until the global list of downloads is empty.
class download_test : public session_fixture {
  protected:
    std::string dir;
    // These initialisers run when the fixture is constructed, before SetUp changes retries, so
    // they hold the values from outside the test.
    int saved_utime = download_utime;
    int saved_retries = retries;
    char saved_dir[OPTION_STRING_SIZE];

    void SetUp() override
    {
        net_test::SetUp();
        char t[] = "/tmp/zemta-dl-test-XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        std::memcpy(saved_dir, download_dir, sizeof saved_dir);
        retries = 1;
        mailcap_test_files("");
    }

    // Downloads end first, while the screen and the session they belong to still exist and before
    // their directory is removed. The result of rm is checked with EXPECT, so a failure there does
    // not keep net_test::TearDown from running.
    void TearDown() override
    {
        end_all_downloads();
        close_screen();
        types_free();
        mailcap_test_files(nullptr);
        download_utime = saved_utime;
        retries = saved_retries;
        std::memcpy(download_dir, saved_dir, sizeof saved_dir);
        std::string rm = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(rm.c_str()), 0);
        net_test::TearDown();
    }

    // The condition tests ses() first because there may be no session yet while the loop starts.
    // It then waits until wtd is null.
    bool open_session(const std::string &url = "")
    {
        return open_until(url, 80, 25, [&] { return ses() && !ses()->wtd; });
    }

    // Looks at the global list, so a download sent to the background still counts and idle() stays
    // false until it has ended.
    bool idle() const { return list_is_empty(&downloads); }

    // Runs `action` in the loop until no download is left.
    bool act(const std::function<void()> &action)
    {
        // The list is empty before a download begins as well as after it ends, so a true result
        // alone does not prove that one ran. The tests therefore look at the file or the screen
        // afterwards. When a question must be answered first, its keys belong inside the action.
        return run_loop_until(action, [&] { return idle(); });
    }

    // Skips the file name dialog. If the file exists, the overwrite question comes up instead of a
    // transfer, and the caller has to answer it.
    void start(const std::string &url, const std::string &file)
    {
        begin_download(ses(), as_bytes(url.c_str()), nullptr,
                       as_bytes(file.c_str()));
    }
};

TEST_F(download_test, saves_the_body_with_the_servers_time)
{
    test_server server({{{http_body(
        "0123456789", "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n")}}});
    ASSERT_TRUE(open_session());
    // Set here so that the test does not depend on the configured default; TearDown puts the old
    // value back.
    download_utime = 1;
    std::string file = dir + "/new.bin";
    ASSERT_TRUE(act([&] { start(server.base() + "/new.bin", file); }));
    EXPECT_EQ(read_file(file), "0123456789");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The header's time in seconds since 1970: 9075 whole days are 784080000, and 08:49:37 adds
    // 31777.
    EXPECT_EQ(st.st_mtime, 784111777);
    // The next proposal is the same directory.
    EXPECT_EQ(std::string(download_dir), dir + "/");
}

TEST_F(download_test, file_name_dialog_proposes_directory_and_name)
{
    test_server server({{{http_body("abc")}}, {{http_body("def")}}});
    ASSERT_TRUE(open_session());
    // The directory as the last download left it, and as a user may
    // configure it: without its final slash.
    for (const char *slash : {"/", ""}) {
        SCOPED_TRACE(std::string("download_dir ends with \"") + slash + "\"");
        std::snprintf(download_dir, sizeof download_dir, "%s%s", dir.c_str(),
                      slash);
        // Each pass has its own name, so the second does not run into the overwrite question. The
        // server answers in order, which is why "abc" belongs to f.txt and "def" to g.txt.
        std::string name = *slash ? "f.txt" : "g.txt";
        // The query must not become part of the name. The screen check alone would also accept
        // "f.txt?q=1"; reading exactly f.txt afterwards settles it.
        std::string url = server.base() + "/x/" + name + "?q=1";
        download_url_dialog(ses(), as_bytes(url.c_str()), nullptr);
        EXPECT_TRUE(on_screen(dir + "/" + name)) << screen.screen_text();
        ASSERT_TRUE(act([&] { screen.key(KEY_ENTER); }));
        EXPECT_EQ(read_file(dir + "/" + name), *slash ? "abc" : "def");
    }
}

TEST_F(download_test, existing_file_is_overwritten_only_when_asked)
{
    test_server server({{{http_body("new data")}}, {{http_body("new data")}}});
    ASSERT_TRUE(open_session());
    std::string file = dir + "/old.txt";
    // The temporary stream closes at the end of this statement, so the old contents are in the
    // file before the download looks at it.
    std::ofstream(file) << "old";
    std::string url = server.base() + "/old.txt";
    start(url, file);
    EXPECT_TRUE(on_screen("already exists")) << screen.screen_text();
    screen.key(KEY_ENTER); // "No" is the default.
    // A refusal leaves nothing behind: no window, no entry in the list, and the old contents
    // untouched.
    EXPECT_EQ(windows_above(), 0);
    EXPECT_TRUE(idle());
    EXPECT_EQ(read_file(file), "old");

    start(url, file);
    ASSERT_TRUE(act([&] {
        screen.key(KEY_TAB);
        screen.key(KEY_ENTER);
    }));
    EXPECT_EQ(read_file(file), "new data");

    // A link in the way is not followed, even when the user says yes.
    std::string target = dir + "/target";
    std::ofstream(target) << "keep";
    std::string link = dir + "/link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    start(url, link);
    screen.key(KEY_TAB);
    screen.key(KEY_ENTER);
    EXPECT_TRUE(on_screen("Could not create file")) << screen.screen_text();
    EXPECT_EQ(read_file(target), "keep");
}

TEST_F(download_test, home_names_and_a_second_download_to_the_same_file)
{
    // Announces 50 bytes but sends 4, so the first download is still under way when the second one
    // asks for the same file.
    test_server first(
        {{{"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nslow"}}});
    test_server second({{{http_body("second")}}});
    ASSERT_TRUE(open_session());
    // Copied into a string because the pointer from getenv may no longer be valid once setenv has
    // replaced the value.
    std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", dir.c_str(), 1);
    ASSERT_TRUE(run_loop_until(
        [&] { start(first.base() + "/a", "~/same"); },
        [&] {
            // idle() must be tested first: in an empty list downloads.next points back to the list
            // head, which is not inside a download. Four written bytes mean that "slow" has
            // reached the file.
            return !idle() &&
                   list_entry<download>(downloads.next)->bytes_written == 4;
        }));
    EXPECT_EQ(read_file(dir + "/same"), "slow");
    EXPECT_EQ(std::string(download_dir), "~/") << "proposed as typed";
    screen.key(KEY_ENTER); // Background.
    // The same file again: asked, and yes ends the first download.
    ASSERT_TRUE(act([&] {
        // With HOME set to dir, "~/same" and this path are one file. The clash has to be found
        // although the two were typed differently.
        start(second.base() + "/b", dir + "/same");
        screen.key(KEY_TAB);
        screen.key(KEY_ENTER);
    }));
    EXPECT_EQ(read_file(dir + "/same"), "second");
    EXPECT_EQ(list_is_empty(&downloads), true) << "the first one ended";
    setenv("HOME", saved_home.c_str(), 1);
}

TEST_F(download_test, errors_each_say_what_went_wrong)
{
    ASSERT_TRUE(open_session());
    std::string ro = dir + "/ro";
    // Mode 0500 lets the owner list and enter the directory but not create a file in it.
    ASSERT_EQ(mkdir(ro.c_str(), 0500), 0);
    // overwrite says that the overwrite question must be answered, as for /dev/full, which exists
    // already and fails every write with "no space left". file_left is what exists() must give at
    // the end: the reset case sends 10 of its 100 bytes and the partial file stays, while after
    // the 404 there is no file at all.
    struct {
        const char *name;
        server_reply reply;
        std::string file;
        bool overwrite;
        const char *text;
        bool file_left;
    } const cases[] = {
        {"404",
         {{"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"}},
         dir + "/missing",
         false,
         "404 Not Found",
         false},
        {"reset",
         {{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten.."}, true},
         dir + "/cut",
         false,
         "Error downloading",
         true},
        {"full device",
         {{http_body("full")}},
         "/dev/full",
         true,
         "Error writing to file",
         true},
        {"unwritable directory",
         {{http_body("x")}},
         ro + "/x",
         false,
         "Could not create file",
         false},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        if (getuid() == 0 && std::strstr(tc.name, "unwritable"))
            continue; // Root writes anywhere.
        test_server server({tc.reply});
        ASSERT_TRUE(act([&] {
            // A port may come again: the path keeps the URL new.
            start(server.base() + "/" + tc.name, tc.file);
            if (tc.overwrite) {
                screen.key(KEY_TAB);
                screen.key(KEY_ENTER);
            }
        }));
        EXPECT_TRUE(on_screen(tc.text)) << screen.screen_text();
        EXPECT_EQ(exists(tc.file), tc.file_left);
        // One Esc must be enough: if anything besides the error box were still open, the next
        // check would fail and the following case would start with a window in the way.
        screen.key(KEY_ESC);
        EXPECT_EQ(windows_above(), 0);
    }
}

TEST_F(download_test, relative_redirect_is_followed_from_the_asked_url)
{
    // The Location is resolved against the URL asked for: from /a/start, "../b/target.bin" leaves
    // /a and gives /b/target.bin.
    test_server server({{{"HTTP/1.1 302 Found\r\nLocation: ../b/target.bin\r\n"
                          "Content-Length: 0\r\n\r\n"}},
                        {{http_body("target")}}});
    ASSERT_TRUE(open_session());
    std::string file = dir + "/r.bin";
    ASSERT_TRUE(act([&] { start(server.base() + "/a/start", file); }));
    EXPECT_EQ(read_file(file), "target");
    std::vector<server_request> r = server.requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].bytes.substr(0, r[1].bytes.find("\r\n")),
              "GET /b/target.bin HTTP/1.1");
}

TEST_F(download_test, redirect_of_form_data_asks_before_posting_again)
{
    std::string moved = "HTTP/1.1 302 Found\r\nLocation: next\r\n"
                        "Content-Length: 0\r\n\r\n";
    // Each case takes two replies in order, the redirect and then the body, so the "no" case uses
    // the first pair and the "yes" case the second.
    test_server server({{{moved}},
                        {{http_body("as get")}},
                        {{moved}},
                        {{http_body("as post")}}});
    ASSERT_TRUE(open_session());
    struct {
        const char *name;
        // Answering No does not cancel the download: it still follows the redirect, but with a GET
        // and without the form data.
        int key_tabs; // Yes is first, No second.
        const char *method;
        const char *body;
    } const cases[] = {
        {"no", 1, "GET /a/next", "as get"},
        {"yes", 0, "POST /a/next", "as post"},
    };
    int n = 0;
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string file = dir + "/" + tc.name;
        // The byte \001 separates the address from the form data to post. An octal escape takes at
        // most three digits, so the q after it is a character of its own.
        std::string url = server.base() + "/a/form\001q=" + tc.name;
        start(url, file);
        // The download has been started already, so the action is empty and the loop just runs
        // until the first reply has brought up the question.
        ASSERT_TRUE(run_loop_until(
            [] {}, [&] { return on_screen("follow redirect and post"); }));
        ASSERT_TRUE(act([&] {
            for (int i = 0; i < tc.key_tabs; i++)
                screen.key(KEY_TAB);
            screen.key(KEY_ENTER);
        }));
        EXPECT_EQ(read_file(file), tc.body);
        std::vector<server_request> r = server.requests();
        // Two more requests per case, so the total must be 2 and then 4; a repeated post would
        // show up as an extra one.
        n += 2;
        ASSERT_EQ(r.size(), static_cast<std::size_t>(n));
        EXPECT_EQ(r.back().bytes.substr(0, std::strlen(tc.method)), tc.method);
        screen.key(KEY_ESC); // The progress dialog, if it is still there.
    }
}

TEST_F(download_test, download_key_saves_the_selected_link)
{
    std::string page = "<a href=\"sub/file.bin\">get it</a>";
    test_server server({{{http_page(page)}}, {{http_body("linked")}}});
    // The fixture does not save this option, so the test keeps the old value and puts it back at
    // its end.
    int saved_referer = http_referer;
    http_referer = 1; // The page's URL goes along.
    ASSERT_TRUE(open_session(server.base() + "/index.html"));
    ASSERT_TRUE(run_loop_until([] {}, [&] { return on_screen("get it"); }));
    std::snprintf(download_dir, sizeof download_dir, "%s/", dir.c_str());
    // Down is pressed only when no link is selected yet. The test for a null view comes first
    // because vstate is read through it.
    if (frame_view *v = ses_focus_view(ses());
        v && v->vstate->selected_link < 0)
        screen.key(KEY_DOWN);
    screen.key('d');
    EXPECT_TRUE(on_screen(dir + "/file.bin")) << screen.screen_text();
    ASSERT_TRUE(act([&] { screen.key(KEY_ENTER); }));
    EXPECT_EQ(read_file(dir + "/file.bin"), "linked");
    std::vector<server_request> r = server.requests();
    ASSERT_EQ(r.size(), 2u);
    // 22 characters reach just to the end of "HTTP", which leaves the protocol version out of the
    // comparison.
    EXPECT_EQ(r[1].bytes.substr(0, 22), "GET /sub/file.bin HTTP");
    EXPECT_NE(r[1].bytes.find("Referer: " + server.base() + "/index.html"),
              std::string::npos)
        << r[1].bytes;
    http_referer = saved_referer;
}

TEST_F(download_test, formatted_document_is_saved_as_text)
{
    test_server server(
        {{{"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
           "Content-Length: 28\r\n\r\n<h1>Head</h1><p>Some text.</p>"}}});
    ASSERT_TRUE(open_session(server.base() + "/page.html"));
    ASSERT_TRUE(run_loop_until([] {}, [&] { return on_screen("Some text."); }));
    std::snprintf(download_dir, sizeof download_dir, "%s/", dir.c_str());
    save_formatted_command(ses());
    EXPECT_TRUE(on_screen(dir + "/page.html")) << screen.screen_text();
    // The text is made from the document already on the screen, without another request, so the
    // file can be read right after Enter and act() is not needed.
    screen.key(KEY_ENTER);
    std::string saved = read_file(dir + "/page.html");
    EXPECT_NE(saved.find("Head"), std::string::npos) << saved;
    EXPECT_NE(saved.find("Some text."), std::string::npos) << saved;
    EXPECT_EQ(saved.find("<h1>"), std::string::npos) << saved;
}

TEST_F(download_test, progress_dialog_background_menu_and_abort)
{
    // Sized: half of it, then nothing more for a while. Unsized: a piece,
    // then the server keeps the connection. One server each: a server
    // serves one connection at a time.
    ASSERT_TRUE(open_session());
    struct {
        const char *name;
        const char *reply;
        bool bar;
    } const cases[] = {
        {"sized", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n0123456789",
         true},
        {"unsized", "HTTP/1.1 200 OK\r\n\r\nsome", false},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        test_server server({{{tc.reply}}});
        std::string path = "/"s + tc.name;
        std::string file = dir + path;
        ASSERT_TRUE(run_loop_until(
            [&] { start(server.base() + path, file); },
            [&] {
                download *d = list_entry<download>(downloads.next);
                return !idle() && d->load.state == ST_TRANSFERRING &&
                       d->load.progress && d->load.progress->elapsed >= 100;
            }));
        // Draws the dialog again so that the checks below see the figures as they are now and not
        // those of an earlier drawing.
        screen.redraw();
        EXPECT_TRUE(
            on_screen(tc.bar ? "Received 10 B of 20 B" : "Received 4 B"))
            << screen.screen_text();
        // Compared with tc.bar in both directions: 10 of 20 bytes must show 50%, and without a
        // known size no such percentage may appear.
        EXPECT_EQ(on_screen(" 50%"), tc.bar) << screen.screen_text();
        EXPECT_TRUE(on_screen("[Background]") || on_screen("Background"));
        // Background: the dialog goes, the download stays.
        screen.key(KEY_ENTER);
        EXPECT_EQ(windows_above(), 0);
        EXPECT_FALSE(idle());
        // The Downloads menu shows it again.
        menu_downloads(screen.term(), nullptr, ses());
        EXPECT_TRUE(on_screen(server.base() + path)) << screen.screen_text();
        // Enter on the menu's entry opens the progress dialog of that download again. It stays
        // open below the exit question, and Abort is chosen in it further down.
        screen.key(KEY_ENTER);
        EXPECT_TRUE(on_screen("Abort")) << screen.screen_text();
        // The exit question warns about it.
        confirm_exit(ses(), 1);
        EXPECT_TRUE(on_screen("(and terminate all")) << screen.screen_text();
        screen.key(KEY_ESC);
        // Abort: the download ends, the file keeps what came.
        screen.key(KEY_TAB);
        screen.key(KEY_ENTER);
        // Checked without running the loop: Abort takes the download off the list at once.
        EXPECT_TRUE(idle());
        EXPECT_EQ(windows_above(), 0);
        EXPECT_TRUE(exists(file));
        ses()->exit_box_open = 0;
    }
    menu_downloads(screen.term(), nullptr, ses());
    EXPECT_TRUE(on_screen("No downloads"));
}

// A file a little over 2 GiB: it is saved whole and unchanged, the dialog
// counts past what 32 bits hold, and the download never holds more than a
// little of it in memory, since what has been written leaves the cache.
TEST_F(download_test, a_file_past_two_gigabytes_is_saved_without_holding_it)
{
    // 2147487744 bytes, which is 4097 more than a signed 32-bit number can hold. The shift is done
    // on an int64_t because 2 << 30 would already overflow an int.
    constexpr std::int64_t size = (std::int64_t{2} << 30) + 4096;
    struct statvfs fs;
    ASSERT_EQ(statvfs(dir.c_str(), &fs), 0);
    // Both factors are widened before they are multiplied, so the product is right whatever the
    // width of the statvfs fields. The shift binds tighter than the comparison, so the limit is 6
    // GiB.
    if (static_cast<std::int64_t>(fs.f_bavail) *
            static_cast<std::int64_t>(fs.f_frsize) <
        std::int64_t{6} << 30)
        GTEST_SKIP() << "less than 6 GiB free in " << dir;
    ASSERT_TRUE(open_session());
    big_body_server server(size, big_framing::length);
    std::string file = dir + "/dvd.iso";
    std::int64_t most_cached = 0;
    std::string seen;
    ASSERT_TRUE(run_loop_until(
        [&] { start(server.base() + "/dvd.iso", file); },
        [&] {
            // Sampled each time the loop tests its condition, before the check for the end, so the
            // last state counts too.
            most_cached = std::max<std::int64_t>(most_cached, cache_size);
            if (idle())
                return true;
            download *d = list_entry<download>(downloads.next);
            const progress *p = d->load.progress;
            // The screen is kept once, late in the transfer, because the dialog has gone when the
            // loop returns. The total it shows is in decimal units: 2147487744 bytes are 2147 MB.
            if (seen.empty() && p && d->load.state == ST_TRANSFERRING &&
                p->pos >= 1500000000 && p->elapsed >= 100)
                seen = screen.screen_text();
            return false;
        },
        900000));
    EXPECT_NE(seen.find(" of 2147 MB"), std::string::npos) << seen;
    // 64 MiB is one part in 32 of the file, so a download that kept the body in the cache would
    // fail here by far.
    EXPECT_LT(most_cached, std::int64_t{64} << 20);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, size);
    big_body_check check;
    int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<unsigned char> buf(1 << 20);
    // Reads in pieces of 1 MiB so that the test does not hold the file either. The loop also stops
    // at a read error; the count checked below would then be too small.
    for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;)
        check.take(buf.data(), static_cast<std::size_t>(n));
    close(fd);
    EXPECT_EQ(check.count, size);
    EXPECT_EQ(check.first_bad, -1);
    // One request in all: the body came in a single transfer and was not asked for again part of
    // the way through.
    EXPECT_EQ(server.requests(), 1);
    unlink(file.c_str());
}

// A viewer that records the mode of its file and its contents.
std::string
viewer_script(const std::string &dir)
{
    std::string script = dir + "/viewer.sh";
    // The first redirection starts the file afresh with the octal mode, and the second appends the
    // contents, so a private file holding DATA gives "600\nDATA".
    std::ofstream(script) << "#!/bin/sh\nstat -c %a \"$1\" > '" << dir
                          << "/seen'\ncat \"$1\" >> '" << dir << "/seen'\n";
    chmod(script.c_str(), 0755);
    return script;
}

TEST_F(download_test, association_opens_a_private_temporary_file)
{
    test_server server({{{"HTTP/1.1 200 OK\r\nContent-Type: application/x-zz"
                          "\r\nContent-Length: 4\r\n\r\nDATA"}},
                        {{"HTTP/1.1 200 OK\r\nContent-Type: application/x-zz"
                          "\r\nContent-Length: 4\r\n\r\nDATA"}}});
    ASSERT_TRUE(open_session());
    std::string script = viewer_script(dir);
    type_assoc a = {};
    std::string label = "Zview", types = "application/x-zz";
    std::string program = script + " %";
    a.label = reinterpret_cast<unsigned char *>(label.data());
    a.content_types = reinterpret_cast<unsigned char *>(types.data());
    a.program = reinterpret_cast<unsigned char *>(program.data());
    a.cons = a.in_xwindow = a.ask = a.block = 1;
    a.system = HOST_SYSTEM;
    type_assoc *added = nullptr;
    assoc_update(&a);
    // The new entry is taken from the front of the list. The test needs the list's own entry, not
    // its local a, because it changes block between the two passes.
    added = list_entry<type_assoc>(assoc_list.next);

    for (bool desktop : {false, true}) {
        SCOPED_TRACE(desktop ? "desktop" : "terminal");
        screen.term()->environment = desktop ? ENV_XWIN : 0;
        added->block = desktop ? 0 : 1;
        // Throws away what was written before, so that commands_in finds only the command of this
        // pass.
        screen.take_output();
        std::string url = server.base() + "/doc.zz";
        ASSERT_TRUE(
            run_loop_until([&] { open_url(ses(), as_bytes(url.c_str())); },
                           [&] { return on_screen("What to do?"); }));
        EXPECT_TRUE(on_screen("Do you want to open file with Zview"))
            << screen.screen_text();
        if (!desktop)
            screen.expect_screen("download_what_to_do");
        ASSERT_TRUE(act([&] { screen.key(KEY_ENTER); }));
        std::vector<handed_command> cmds = commands_in(screen.take_output());
        ASSERT_EQ(cmds.size(), 1u);
        const handed_command &c = cmds[0];
        std::string temp = download_temp_dir();
        struct stat st;
        ASSERT_EQ(stat(temp.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        if (!desktop) {
            // On the terminal: it waits, and the file goes afterwards.
            EXPECT_EQ(c.flag, 1);
            EXPECT_EQ(c.file.substr(0, temp.size()), temp);
            // The temporary name keeps the extension of the URL.
            EXPECT_EQ(c.file.substr(c.file.size() - 3), ".zz");
            EXPECT_EQ(c.command, script + " " + c.file);
        } else {
            // Detached: the file stays until the program ends.
            EXPECT_EQ(c.flag, 0);
            EXPECT_EQ(c.file, "");
            EXPECT_NE(c.command.find(") </dev/null"), std::string::npos);
        }
        // The test plays the user's side here: the browser has only written the command to the
        // terminal, and nothing has run it yet.
        ASSERT_EQ(std::system(c.command.c_str()), 0);
        if (desktop)
            for (int i = 0; i < 200 && !exists(dir + "/seen"); i++)
                usleep(10000);
        // The script creates "seen" before it has written everything to it, so existence is not
        // enough; this gives cat time to finish. The wait above for a detached viewer is at most
        // 200 times 10 ms, or 2 seconds.
        usleep(50000);
        EXPECT_EQ(read_file(dir + "/seen"), "600\nDATA");
        // Otherwise the next pass would find this file and not wait for its own viewer.
        unlink((dir + "/seen").c_str());
        if (!desktop) // What the user's side does when the program ends.
            unlink(c.file.c_str());
        if (desktop) {
            // A detached command comes without a file name, so the path is cut out of the command
            // itself: from the temporary directory's name up to the parenthesis that closes the
            // subshell.
            std::size_t at = c.command.find(temp);
            std::string f = c.command.substr(at, c.command.find(')', at) - at);
            EXPECT_TRUE(exists(f));
            end_all_downloads();
            EXPECT_FALSE(exists(f));
            EXPECT_FALSE(exists(temp));
        }
    }
}

TEST_F(download_test, mailcap_entry_when_no_association_matches)
{
    test_server server({{{"HTTP/1.1 200 OK\r\nContent-Type: image/x-test"
                          "\r\nContent-Length: 3\r\n\r\nIMG"}},
                        {{"HTTP/1.1 200 OK\r\nContent-Type: image/x-none"
                          "\r\nContent-Length: 3\r\n\r\nIMG"}}});
    ASSERT_TRUE(open_session());
    std::string mc = dir + "/mailcap";
    // The first entry names the type exactly but its test command fails, so the wildcard below it
    // is used. The backslash joins the two lines: one blank before it and two after it make the
    // three blanks in the expected command. needsterminal leads to flag 1.
    std::ofstream(mc) << "# comment\n"
                         "image/x-test; false %s; test=false\n"
                         "image/*; showit %s \\\n  --type %t; needsterminal\n";
    mailcap_test_files(mc.c_str());
    ASSERT_TRUE(run_loop_until(
        [&] { open_url(ses(), as_bytes((server.base() + "/p.img").c_str())); },
        [&] { return on_screen("What to do?"); }));
    EXPECT_TRUE(on_screen("open file with showit")) << screen.screen_text();
    screen.take_output();
    ASSERT_TRUE(act([&] { screen.key(KEY_ENTER); }));
    std::vector<handed_command> cmds = commands_in(screen.take_output());
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].flag, 1);
    EXPECT_EQ(cmds[0].command,
              "showit " + cmds[0].file + "   --type image/x-test");

    // Nothing matches: the question offers saving and showing only.
    std::ofstream(mc) << "text/plain; cat %s\n";
    // The file was rewritten under the same name without another call of mailcap_test_files, so
    // this query must go by its new contents.
    ASSERT_TRUE(run_loop_until(
        [&] { open_url(ses(), as_bytes((server.base() + "/q.img").c_str())); },
        [&] { return on_screen("Unknown type"); }));
    EXPECT_FALSE(on_screen("Open"));
    screen.key(KEY_ESC);
    EXPECT_EQ(windows_above(), 0);
}

TEST_F(download_test, mailcap_commands_keep_server_text_one_plain_word)
{
    // A command without %s gets the file on standard input, and copious output goes through the
    // pager. In the type, characters with a meaning to the shell become underscores: "a/b;rm -rf"
    // turns into "a/b_rm_-rf". A dash is replaced only at the front, where a program could take it
    // for an option. The parameter %{charset}, which the type lacks, becomes empty, and %% a
    // single percent sign.
    struct {
        const char *command;
        int copious;
        const char *type;
        const char *expected;
    } const cases[] = {
        {"view %s", 0, "a/b", "view /t/f"},
        {"view", 0, "a/b", "(view) < /t/f"},
        {"view %s %t", 1, "a/b;rm -rf",
         "(view /t/f a/b_rm_-rf) | ${PAGER:-more}"},
        {"v %{charset} 100%%", 0, "a/b", "(v  100%) < /t/f"},
        {"v %s %t", 0, "-x`y`", "v /t/f _x_y_"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.command);
        mailcap_entry e = {};
        e.command = const_cast<unsigned char *>(as_bytes(tc.command));
        e.copious_output = tc.copious;
        unsigned char *c =
            mailcap_command(&e, as_bytes("/t/f"), as_bytes(tc.type));
        ASSERT_NE(c, nullptr);
        EXPECT_STREQ(as_chars(c), tc.expected);
        // The command is allocated for the caller, who must free it.
        mem_free(c);
    }
}

TEST_F(download_test, display_and_save_from_the_type_query)
{
    test_server server({{{"HTTP/1.1 200 OK\r\nContent-Type: application/x-q"
                          "\r\nContent-Length: 9\r\n\r\nshown now"}},
                        {{"HTTP/1.1 200 OK\r\nContent-Type: application/x-q"
                          "\r\nContent-Length: 8\r\n\r\nsaved it"}}});
    ASSERT_TRUE(open_session());
    ASSERT_TRUE(run_loop_until(
        [&] { open_url(ses(), as_bytes((server.base() + "/a.q").c_str())); },
        [&] { return on_screen("Unknown type"); }));
    // Save, Display, Cancel: Display shows it as text.
    screen.key(KEY_RIGHT);
    ASSERT_TRUE(run_loop_until([&] { screen.key(KEY_ENTER); },
                               [&] { return on_screen("shown now"); }));
    EXPECT_EQ(windows_above(), 0);

    std::snprintf(download_dir, sizeof download_dir, "%s/", dir.c_str());
    // A new path, so that this query is about the second reply and not the document displayed
    // above.
    ASSERT_TRUE(run_loop_until(
        [&] { open_url(ses(), as_bytes((server.base() + "/b.q").c_str())); },
        [&] { return on_screen("Unknown type"); }));
    screen.key(KEY_ENTER); // Save: the file-name dialog.
    EXPECT_TRUE(on_screen(dir + "/b.q")) << screen.screen_text();
    ASSERT_TRUE(act([&] { screen.key(KEY_ENTER); }));
    EXPECT_EQ(read_file(dir + "/b.q"), "saved it");
}

TEST_F(download_test, mail_and_telnet_programs_get_sanitised_parameters)
{
    ASSERT_TRUE(open_session());
    register_protocol_programs();
    prog_update(&mailto_prog, "mailer %", HOST_SYSTEM);
    prog_update(&telnet_prog, "tel %", HOST_SYSTEM);
    // In "a;$`x`" each of the four special characters becomes one underscore, giving "a___x_".
    // Host and port reach the telnet program as two words, and without a port there is just the
    // host. An address without @ is refused, and tn3270 has been given no program, so both end in
    // a box.
    struct {
        const char *url;
        const char *command; // Or the box's text.
    } const cases[] = {
        {"mailto:a;$`x`@host", "mailer a___x_@host"},
        {"mailto:user1@mailhost", "mailer user1@mailhost"},
        {"mailto:nobody", "Bad mailto url"},
        {"telnet://host:23", "tel host 23"},
        {"telnet://host", "tel host"},
        {"tn3270://host", "No program specified for tn3270."},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.url);
        screen.take_output();
        open_url(ses(), as_bytes(tc.url));
        std::vector<handed_command> cmds = commands_in(screen.take_output());
        // The start of the expected text decides what is checked: a command in the output, or the
        // text of a box that Esc then closes. Either way no window may be left for the next case.
        if (!std::strncmp(tc.command, "mailer", 6) ||
            !std::strncmp(tc.command, "tel ", 4)) {
            ASSERT_EQ(cmds.size(), 1u);
            EXPECT_EQ(cmds[0].command, tc.command);
            EXPECT_EQ(cmds[0].flag, 1);
        } else {
            EXPECT_TRUE(on_screen(tc.command)) << screen.screen_text();
            screen.key(KEY_ESC);
        }
        EXPECT_EQ(windows_above(), 0);
    }
}

} // namespace
