// The running browser killed while it writes one of its files: the program
// in a pseudo-terminal saves its configuration, its document settings, its
// URL history, its cookies or its bookmarks over a big old file, and SIGKILL
// ends it at a random moment of that save. The file must then be the old one or
// the new one, byte for byte (the new one as a run that was not killed wrote
// it), never a mix or a part. The moment of each kill is counted from the
// first sign of the save on the disk (inotify on the configuration
// directory), spread over the time a whole save took.
//
// The next run must start cleanly from the file as a kill left it, with a
// temporary file of a killed save lying beside it, save again and sweep
// that leftover away.
//
// ZEMTA_KILL_SEED replays a run (the seed is printed); ZEMTA_KILL_ROUNDS
// sets the kills for each file (default 8).
#include "support/net_harness.h"
#include "support/pty_program.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <memory>
#include <poll.h>
#include <random>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// The moments one save of a file in a directory shows on the disk: it
// begins when its temporary file is made (or, written in place, when the
// file itself is first changed) and ends when the new file has its name
// (renamed into place, or closed after writing in place). Reads of the
// file are not watched: the program reads its files when it starts.
class save_watch {
  public:
    save_watch(const std::string &dir, const std::string &file)
        : file_(file), temporary_(file + ".tmp-")
    {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        EXPECT_GE(fd_, 0);
        if (fd_ >= 0) {
            EXPECT_GE(inotify_add_watch(fd_, dir.c_str(),
                                        IN_CREATE | IN_MODIFY | IN_MOVED_TO |
                                            IN_CLOSE_WRITE),
                      0);
        }
    }
    ~save_watch()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    save_watch(const save_watch &) = delete;
    save_watch &operator=(const save_watch &) = delete;

    // Wait for the beginning or the end, 20 seconds at most.
    bool begun()
    {
        return wait_for([&] { return began_; });
    }
    bool ended()
    {
        return wait_for([&] { return ended_; });
    }
    clock_type::time_point begin_time() const { return begin_; }
    clock_type::time_point end_time() const { return end_; }

  private:
    template <typename F> bool wait_for(F done)
    {
        auto deadline = clock_type::now() + std::chrono::seconds(20);
        while (!done()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - clock_type::now());
            if (left.count() <= 0)
                return false;
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) > 0)
                read_events();
        }
        return true;
    }

    void read_events()
    {
        alignas(inotify_event) char buf[8192];
        ssize_t n;
        while ((n = read(fd_, buf, sizeof buf)) > 0) {
            auto now = clock_type::now();
            for (char *p = buf; p < buf + n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(p);
                p += sizeof(inotify_event) + e->len;
                std::string name = e->len ? e->name : "";
                bool target = name == file_;
                if (!target && name.rfind(temporary_, 0) != 0)
                    continue;
                if (!began_) {
                    began_ = true;
                    begin_ = now;
                }
                if (target && (e->mask & (IN_MOVED_TO | IN_CLOSE_WRITE)) &&
                    !ended_) {
                    ended_ = true;
                    end_ = now;
                }
            }
        }
    }

    int fd_ = -1;
    std::string file_, temporary_;
    bool began_ = false, ended_ = false;
    clock_type::time_point begin_, end_;
};

void
write_file(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
    close(fd);
}

// A line of `size` bytes: the head, then letters that make it that long.
std::string
padded(std::string head, std::size_t size)
{
    for (std::size_t i = 0; head.size() < size; i++)
        head += static_cast<char>('a' + i % 26);
    return head;
}

// The old files: big enough that writing one takes a while, and each in
// the form the program reads back.

std::string
many_bookmarks()
{
    std::string text;
    for (int i = 0; i < 10000; i++) {
        std::string n = std::to_string(i);
        text += padded("Bookmark " + n + " of a long list|http://example.org/" +
                           n + "/",
                       300) +
                "\n";
    }
    return text;
}

std::string
many_history_lines()
{
    // The history keeps 256 URLs; each is near the longest it reads back.
    std::string text;
    for (int i = 0; i < 256; i++)
        text += padded("http://example.org/" + std::to_string(i) + "/", 4000) +
                "\n";
    return text;
}

std::string
many_cookies()
{
    // As many as the store keeps for 59 sites, each with a long value and
    // an expiry far ahead.
    std::string text;
    for (int site = 0; site < 59; site++)
        for (int i = 0; i < 50; i++)
            text += "c" + std::to_string(i) + " " +
                    padded("v" + std::to_string(site) + "x", 1000) + " s" +
                    std::to_string(site) + ".example.org /  4102444800 0\n";
    return text;
}

std::string
many_extensions()
{
    // Written by hand: "Save options" writes the same settings in its own
    // form, which is another file.
    std::string text = "# File extensions, many of them.\nretries 7\n";
    for (int i = 0; i < 10000; i++) {
        std::string n = std::to_string(i);
        text += "extension " + padded("k" + n + "x", 250) +
                " application/x-kill-" + n + "\n";
    }
    return text;
}

std::string
many_html_settings()
{
    // Written by hand too, each setting made many times over with a long
    // comment: "Save html options" writes only the last of each.
    const char *const keywords[] = {"html_tables",
                                    "html_frames",
                                    "html_images",
                                    "html_table_order",
                                    "html_hard_assume",
                                    "html_use_document_colours",
                                    "html_avoid_dark_on_black"};
    std::string text = "# Document settings, many times over.\n";
    for (int i = 0; i < 10000; i++) {
        text += padded("# Setting " + std::to_string(i) + " ", 250) + "\n";
        text += std::string(keywords[i % std::size(keywords)]) + " " +
                std::to_string(i % 2) + "\n";
        text += "html_margin " + std::to_string(i % 10) + "\n";
    }
    return text;
}

enum class save_kind { config, html, history, cookies, bookmarks };

struct save_case {
    const char *name;
    const char *file; // In the configuration directory.
    save_kind kind;
    std::string (*old_text)();
};

const save_case cases[] = {
    {"configuration", "zemta.cfg", save_kind::config, many_extensions},
    {"html_options", "html.cfg", save_kind::html, many_html_settings},
    {"url_history", "zemta.his", save_kind::history, many_history_lines},
    {"cookies", "cookies", save_kind::cookies, many_cookies},
    {"bookmarks", "bookmarks", save_kind::bookmarks, many_bookmarks},
};

const char sweet_page[] = "<title>Sweet</title>A cookie for you.";

class kill_test : public ::testing::TestWithParam<int>, protected pty_program {
  protected:
    temp_dir home{"kills"};
    std::string dir; // The configuration directory.
    std::unique_ptr<test_server> server;

    void SetUp() override
    {
        ASSERT_FALSE(home.path.empty());
        dir = home.path + "/.zemta";
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        write_file(home.path + "/kept.html",
                   "<title>Kept</title>A page to keep.");
        write_file(home.path + "/other.html",
                   "<title>Other</title>Another page.");
    }

    void TearDown() override
    {
        stop();
        server.reset();
    }

    void start(const std::string &url)
    {
        output.clear();
        pty_program::start(ZEMTA_BINARY, {"zemta", "-no-connect", url}, 80, 25,
                           {"CONFIG_DIR", "DISPLAY", "WINDOWID", "STY", "TMUX",
                            "TWDISPLAY", "COLUMNS", "LINES", "http_proxy",
                            "HTTP_PROXY", "no_proxy"},
                           {{"HOME", home.path}});
    }

    bool titled(const std::string &title)
    {
        return wait_until([&] {
            drain();
            return screen.title == "Zemta - " + title;
        });
    }

    // Starts the program and brings it to the save: everything up to the
    // key (or, for the cookie, the response) that makes it write the file.
    bool provoke(save_kind kind)
    {
        if (kind == save_kind::cookies) {
            // The store writes its file when a site's first cookie comes.
            std::string body = sweet_page;
            server = std::make_unique<test_server>(std::vector<server_reply>{
                {{"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                  "Set-Cookie: flavour=oatmeal; Path=/; "
                  "Expires=Wed, 01 Jan 2098 00:00:00 GMT\r\n"
                  "Content-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body}}});
            start(server->base() + "/sweet.html");
            return true;
        }
        start(home.path + "/kept.html");
        if (!titled("Kept"))
            return false;
        switch (kind) {
        case save_kind::config:
            type("\033[20~"); // F9: the menu bar.
            if (!shows("Downloads"))
                return false;
            type("s");
            if (!shows("Save options"))
                return false;
            type("s");
            return true;
        case save_kind::html:
            type("\033[20~");
            if (!shows("Downloads"))
                return false;
            type("v");
            if (!shows("Save html options"))
                return false;
            type("a");
            return true;
        case save_kind::history:
            // A URL typed into "Go to URL" goes into the history, which is
            // written when the program ends.
            type("g");
            if (!shows("Go to URL"))
                return false;
            type(home.path + "/other.html\r");
            if (!titled("Other"))
                return false;
            return quit_asked();
        case save_kind::bookmarks:
            type("a");
            if (!shows("Add bookmark"))
                return false;
            type("\r");
            return true;
        case save_kind::cookies:
            break;
        }
        return false;
    }

    bool quit_asked()
    {
        type("q");
        if (!shows("Exit Zemta"))
            return false;
        type("\r");
        return true;
    }

    // What a run that is not killed does after the save: it goes on to its
    // end; the exit status.
    int finish(save_kind kind)
    {
        if (kind == save_kind::cookies && !titled("Sweet"))
            return -1;
        // Keys are read in order: the save of the key before is complete
        // when this one is read.
        if (kind != save_kind::history && !quit_asked())
            return -1;
        int status = wait_end();
        close(master);
        master = -1;
        return status;
    }

    // The history is saved as the program quits, so a kill a little after
    // the save may find it already ended, normally; any other save is
    // followed by the wait for the next key. True when it had ended by
    // itself.
    bool kill_now(save_kind kind)
    {
        kill(child, SIGKILL);
        int status = wait_end();
        bool ended = kind == save_kind::history && status == 0;
        if (!ended) {
            EXPECT_EQ(status, 128 + SIGKILL);
        }
        close(master);
        master = -1;
        return ended;
    }

    // The temporary files of `file` in the configuration directory.
    int temporaries(const std::string &file)
    {
        int n = 0;
        for (const auto &entry : std::filesystem::directory_iterator(dir))
            n += entry.path().filename().string().rfind(file + ".tmp-", 0) == 0;
        return n;
    }
};

} // namespace

TEST_P(kill_test, a_kill_during_the_save_leaves_the_old_or_the_new_file)
{
    const save_case &c = cases[GetParam()];
    unsigned seed = static_cast<unsigned>(std::random_device{}());
    if (const char *s = std::getenv("ZEMTA_KILL_SEED"))
        seed = static_cast<unsigned>(std::strtoul(s, nullptr, 0));
    int rounds = 8;
    if (const char *s = std::getenv("ZEMTA_KILL_ROUNDS"))
        rounds = std::atoi(s);
    std::printf("%s: kill seed %u, %d rounds (ZEMTA_KILL_SEED=%u replays)\n",
                c.name, seed, rounds, seed);
    SCOPED_TRACE("ZEMTA_KILL_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::string path = dir + "/" + c.file;
    const std::string old_text = c.old_text();

    // The new file, as a run that is not killed writes it, and how long
    // its save takes.
    write_file(path, old_text);
    std::string new_text;
    clock_type::duration save_time;
    {
        save_watch watch(dir, c.file);
        ASSERT_TRUE(provoke(c.kind)) << output;
        ASSERT_TRUE(watch.ended()) << output;
        ASSERT_EQ(finish(c.kind), 0) << output;
        save_time = watch.end_time() - watch.begin_time();
        new_text = file_bytes(path);
        ASSERT_NE(new_text, old_text);
        ASSERT_EQ(temporaries(c.file), 0);
    }

    // Each kill comes at a moment from the save's beginning to a little
    // after the time a whole save took.
    const long long save_us =
        std::chrono::duration_cast<std::chrono::microseconds>(save_time)
            .count();
    std::uniform_int_distribution<long long> spread(0, save_us * 5 / 4);
    int during = 0;
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        write_file(path, old_text);
        save_watch watch(dir, c.file);
        ASSERT_TRUE(provoke(c.kind)) << output;
        ASSERT_TRUE(watch.begun()) << output;
        std::this_thread::sleep_until(watch.begin_time() +
                                      std::chrono::microseconds(spread(rng)));
        bool ended = kill_now(c.kind);
        std::string left = file_bytes(path);
        EXPECT_TRUE(left == old_text || left == new_text)
            << left.size() << " bytes, the old file " << old_text.size()
            << ", the new " << new_text.size();
        if (ended) {
            EXPECT_TRUE(left == new_text) << "ended by itself";
        }
        // A temporary file is left when the kill cut the save short; the
        // next save sweeps it away, so they never pile up.
        int left_over = temporaries(c.file);
        EXPECT_LE(left_over, 1);
        during += left == old_text && left_over > 0;
    }
    std::printf("%s: %d of %d kills came during the save, a whole save took "
                "%.1f ms\n",
                c.name, during, rounds, static_cast<double>(save_us) / 1000);

    // The next run, from the new file and a temporary file of a killed
    // save: it reads the file without a complaint and saves it again (a
    // bookmark added twice is there twice), and the leftover is gone.
    write_file(path, new_text);
    write_file(path + ".tmp-Kx9q2Z", new_text.substr(0, new_text.size() / 2));
    ASSERT_TRUE(provoke(c.kind)) << output;
    ASSERT_EQ(finish(c.kind), 0) << output;
    EXPECT_EQ(output.find("rror"), std::string::npos) << output;
    std::string again = new_text;
    if (c.kind == save_kind::bookmarks)
        again += new_text.substr(old_text.size());
    EXPECT_TRUE(file_bytes(path) == again) << file_bytes(path).size();
    EXPECT_EQ(temporaries(c.file), 0);
}

INSTANTIATE_TEST_SUITE_P(files, kill_test,
                         ::testing::Range(0,
                                          static_cast<int>(std::size(cases))),
                         [](const ::testing::TestParamInfo<int> &param) {
                             return std::string(cases[param.param].name);
                         });
