// Sharing one instance: the private directory of the sockets, the
// listener and the connect in this process, the refusal of another user,
// the replacement of a dead master's socket; then the program itself in
// pseudo-terminals, where a second start becomes a terminal of the first.
#include "core/af_unix.h"
#include "core/select.h"
#include "support/leak_check.h"
#include "support/net_harness.h"
#include "support/pty_program.h"
#include "support/test_files.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr uid_t OTHER_UID = 65534;

class af_unix_test : public leak_checked {
  protected:
    temp_dir runtime{"runtime"};
    scoped_env env;
    std::string dir;

    void SetUp() override
    {
        leak_checked::SetUp();
        env.set("XDG_RUNTIME_DIR", runtime.path);
        dir = runtime.path + "/zemta";
    }
    void TearDown() override
    {
        instance_close();
        leak_checked::TearDown();
    }
    std::string socket_path(int base)
    {
        return dir + "/socket." + std::to_string(base);
    }
};

// A socket connected to path, or -1.
int
connect_to(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A socket listening at path (or bound and closed again when `dead`, as a
// master that was killed leaves it); -1 on failure.
int
bind_at(const std::string &path, bool dead)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 ||
        listen(fd, 5) < 0) {
        close(fd);
        return -1;
    }
    if (dead) {
        close(fd);
        return -1;
    }
    return fd;
}

bool
make_file(const std::string &path)
{
    int fd = creat(path.c_str(), 0600);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

std::vector<int> accepted;

void
record_accept(int fd)
{
    accepted.push_back(fd);
}

} // namespace

TEST_F(af_unix_test, the_directory_is_private_or_refused)
{
    char buf[256];
    ASSERT_EQ(instance_directory(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), dir);
    struct stat st;
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    struct {
        const char *name;
        std::function<bool()> plant; // False: the case cannot be made here.
    } const cases[] = {
        {"a symlink to a directory of the user",
         [&] { return symlink(runtime.path.c_str(), dir.c_str()) == 0; }},
        {"a directory open to others",
         [&] {
             return mkdir(dir.c_str(), 0700) == 0 &&
                    chmod(dir.c_str(), 0755) == 0;
         }},
        {"a directory of another user",
         [&] {
             return mkdir(dir.c_str(), 0700) == 0 &&
                    chown(dir.c_str(), OTHER_UID, OTHER_UID) == 0;
         }},
        {"a file", [&] { return make_file(dir); }},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        unlink(dir.c_str());
        rmdir(dir.c_str());
        if (!tc.plant()) {
            std::printf("skipped \"%s\": cannot be made by this user\n",
                        tc.name);
            continue;
        }
        EXPECT_EQ(instance_directory(buf, sizeof buf), -1);
        EXPECT_EQ(instance_listen_or_connect(0, record_accept), -1);
        EXPECT_NE(access((dir + "/socket.0").c_str(), F_OK), 0)
            << "no socket is made in a place others control";
    }
    unlink(dir.c_str());
    rmdir(dir.c_str());

    // Without a runtime directory the sockets go to one under /tmp named
    // for the user.
    env.set("XDG_RUNTIME_DIR", std::nullopt);
    ASSERT_EQ(instance_directory(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), "/tmp/zemta-" + std::to_string(geteuid()));
}

TEST_F(af_unix_test, master_accepts_a_peer_and_a_later_start_joins)
{
    accepted.clear();
    int peer = -1;
    run_loop_until(
        [&] {
            EXPECT_EQ(instance_listen_or_connect(0, record_accept), -1)
                << "the first start becomes the master";
            peer = connect_to(socket_path(0));
        },
        [] { return !accepted.empty(); });
    ASSERT_GE(peer, 0);
    ASSERT_EQ(accepted.size(), 1u);
    // What the peer sends arrives on the socket handed over.
    ASSERT_EQ(write(peer, "x", 1), 1);
    char c = 0;
    EXPECT_EQ(read(accepted[0], &c, 1), 1);
    EXPECT_EQ(c, 'x');
    close(accepted[0]);
    close(peer);
    struct stat st;
    ASSERT_EQ(lstat(socket_path(0).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0077, 0u) << "the socket is the user's alone";

    // Shutdown removes the socket; a socket that another master put in
    // its place since stays.
    instance_close();
    EXPECT_NE(access(socket_path(0).c_str(), F_OK), 0);
    run_loop_until([&] { instance_listen_or_connect(0, record_accept); },
                   [] { return true; });
    unlink(socket_path(0).c_str());
    int other = bind_at(socket_path(0), false);
    ASSERT_GE(other, 0);
    instance_close();
    EXPECT_EQ(access(socket_path(0).c_str(), F_OK), 0);

    // A master there (a listener of this user): the start joins it, and
    // another base session does not.
    int joined = instance_listen_or_connect(0, record_accept);
    EXPECT_GE(joined, 0);
    int master_side = accept(other, nullptr, nullptr);
    EXPECT_GE(master_side, 0);
    ASSERT_EQ(write(joined, "y", 1), 1);
    EXPECT_EQ(read(master_side, &c, 1), 1);
    EXPECT_EQ(c, 'y');
    run_loop_until(
        [&] { EXPECT_EQ(instance_listen_or_connect(1, record_accept), -1); },
        [] { return true; });
    EXPECT_EQ(access(socket_path(1).c_str(), F_OK), 0)
        << "base session 1 has a master of its own";
    for (int fd : {joined, master_side, other})
        close(fd);
}

TEST_F(af_unix_test, a_dead_masters_socket_is_replaced_and_nothing_else)
{
    char buf[256];
    ASSERT_EQ(instance_directory(buf, sizeof buf), 0);
    bind_at(socket_path(0), true);
    ASSERT_EQ(access(socket_path(0).c_str(), F_OK), 0);
    accepted.clear();
    int peer = -1;
    run_loop_until(
        [&] {
            EXPECT_EQ(instance_listen_or_connect(0, record_accept), -1);
            peer = connect_to(socket_path(0));
        },
        [] { return !accepted.empty(); });
    EXPECT_GE(peer, 0) << "the new master listens in the old one's place";
    ASSERT_EQ(accepted.size(), 1u);
    close(accepted[0]);
    close(peer);
    instance_close();

    // A file of that name is no socket left behind: it stays, and this
    // start runs alone.
    ASSERT_TRUE(make_file(socket_path(0)));
    run_loop_until(
        [&] { EXPECT_EQ(instance_listen_or_connect(0, record_accept), -1); },
        [] { return true; });
    struct stat st;
    ASSERT_EQ(lstat(socket_path(0).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(af_unix_test, a_peer_of_another_user_is_dropped)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "switching to another user needs root";
    accepted.clear();
    pid_t child = -1;
    int status = -1;
    run_loop_until(
        [&] {
            EXPECT_EQ(instance_listen_or_connect(0, record_accept), -1);
            // Open the way in, so that only the check of the peer is left.
            chmod(dir.c_str(), 0755);
            chmod(socket_path(0).c_str(), 0777);
            child = fork();
            if (child == 0) {
                alarm(10);
                if (setgroups(0, nullptr) < 0 || setgid(OTHER_UID) < 0 ||
                    setuid(OTHER_UID) < 0)
                    _exit(3);
                int fd = connect_to(socket_path(0));
                if (fd < 0)
                    _exit(2);
                char c;
                // The master closes the connection without a word.
                _exit(read(fd, &c, 1) == 0 ? 0 : 1);
            }
        },
        [&] { return waitpid(child, &status, WNOHANG) == child; });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: the connection stayed open, 2: could not connect";
    EXPECT_TRUE(accepted.empty());
}

// The program itself, in pseudo-terminals of 80 x 25.

namespace {

std::string
page(const std::string &title)
{
    std::string body = "<title>" + title + "</title>Text of " + title;
    return http_page(body);
}

// The modes of a pseudo-terminal nobody has changed: what each console of
// these tests starts with.
termios
fresh_mode()
{
    termios t = {};
    int m, s;
    if (openpty(&m, &s, nullptr, nullptr, nullptr) == 0) {
        tcgetattr(s, &t);
        close(s);
        close(m);
    }
    return t;
}

// How a console of these tests is made: its size, the user's shell, and
// whether the program runs under a shell, as a user starts it, rather
// than leading the terminal's session itself (the death of a session's
// leader hangs up every program it started).
struct console_setup {
    int width = 80;
    int height = 25;
    std::string shell; // SHELL, when set.
    bool under_shell = false;
};

// One start of the program on a console of its own.
struct console : pty_program {
    int status = -1;

    void start(const std::string &home, const std::string &runtime,
               const std::vector<std::string> &args,
               const console_setup &setup = {})
    {
        std::vector<std::string> argv = {"zemta"};
        const char *path = ZEMTA_BINARY;
        if (setup.under_shell) {
            // The shell stays when the program ends, as a login shell does.
            argv = {"sh", "-c", "\"$0\" \"$@\"; exec sleep 600", ZEMTA_BINARY};
            path = "/bin/sh";
        }
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::pair<std::string, std::string>> set = {
            {"HOME", home}, {"XDG_RUNTIME_DIR", runtime}};
        if (!setup.shell.empty())
            set.emplace_back("SHELL", setup.shell);
        pty_program::start(path, argv, setup.width, setup.height,
                           {"CONFIG_DIR", "DISPLAY", "WAYLAND_DISPLAY",
                            "WINDOWID", "STY", "TMUX", "TWDISPLAY", "COLUMNS",
                            "LINES", "WWW_HOME"},
                           set);
    }
    // Reads until nothing more arrives for a while.
    bool settles()
    {
        return wait_until([&] {
            drain();
            std::size_t before = output.size();
            usleep(300000);
            drain();
            return output.size() == before;
        });
    }
    bool ended()
    {
        int s = wait_end();
        if (s < 0)
            return false;
        status = s;
        return true;
    }
    // Quits with q, answering the exit question.
    bool quit()
    {
        type("q");
        if (!shows("Exit Zemta"))
            return false;
        type("\r");
        return ended();
    }
    termios mode() const { return slave_mode(); }
};

class instance_pty_test : public ::testing::Test {
  protected:
    temp_dir home{"instance-home"};
    temp_dir runtime{"instance-run"};

    void SetUp() override { chmod(runtime.path.c_str(), 0700); }
    // A start that shows `text`, past the greeting of the first run.
    bool start_master(console &c, const std::vector<std::string> &args,
                      const std::string &text, const console_setup &setup = {})
    {
        c.start(home.path, runtime.path, args, setup);
        if (!c.shows(text))
            return false;
        if (!c.on_screen("Welcome"))
            return true;
        c.type("\r");
        return wait_until([&] {
            c.drain();
            return !c.on_screen("Welcome");
        });
    }
};

} // namespace

TEST_F(instance_pty_test, a_second_start_is_a_terminal_of_the_first)
{
    test_server server({{{page("First")}, true}, {{page("First")}, true}});
    std::string url = server.base() + "/first.html";
    console master, second;
    ASSERT_TRUE(start_master(master, {url}, "Text of First")) << master.output;

    second.start(home.path, runtime.path, {url});
    ASSERT_TRUE(second.shows("Text of First")) << second.output;
    EXPECT_EQ(server.requests().size(), 1u)
        << "the page came from the master's cache";
    EXPECT_FALSE(second.on_screen("Welcome"))
        << "the master greets once, not per terminal";

    // The second console quits alone; the master goes on.
    ASSERT_TRUE(second.quit()) << second.output;
    EXPECT_EQ(second.status, 0);
    // Ctrl-L on a forgotten screen: the master still answers.
    master.screen.resize(80, 25);
    master.type("\014");
    EXPECT_TRUE(master.shows("Text of First"));
    EXPECT_EQ(waitpid(master.child, nullptr, WNOHANG), 0);
    ASSERT_TRUE(master.quit()) << master.output;
    EXPECT_EQ(master.status, 0);
    EXPECT_NE(access((runtime.path + "/zemta/socket.0").c_str(), F_OK), 0)
        << "the master removes its socket";
}

TEST_F(instance_pty_test, the_master_ends_with_its_last_terminal)
{
    test_server server({{{page("Last")}, true}});
    std::string url = server.base() + "/last.html";
    console master, second;
    ASSERT_TRUE(start_master(master, {url}, "Text of Last")) << master.output;
    second.start(home.path, runtime.path, {url});
    ASSERT_TRUE(second.shows("Text of Last")) << second.output;

    // The master's own console goes back to the user, but the process
    // stays for the other terminal.
    master.type("q");
    ASSERT_TRUE(master.shows("Exit Zemta"));
    master.type("\r");
    ASSERT_TRUE(wait_until([&] {
        master.drain();
        return master.output.find("\033[?1049l") != std::string::npos;
    }));
    usleep(200000);
    EXPECT_EQ(waitpid(master.child, nullptr, WNOHANG), 0);
    second.screen.resize(80, 25);
    second.type("\014");
    EXPECT_TRUE(second.shows("Text of Last")) << second.output;

    // Ctrl-C on the forwarded console ends its terminal in the master as
    // it ends a local one: at once. That was the last one.
    second.type("\003");
    ASSERT_TRUE(second.ended()) << second.output;
    EXPECT_EQ(second.status, 0);
    ASSERT_TRUE(master.ended());
    EXPECT_EQ(master.status, 0);
}

TEST_F(instance_pty_test, a_peer_that_breaks_the_stream_is_dropped_alone)
{
    test_server server({{{page("Stays")}, true}});
    std::string url = server.base() + "/stays.html";
    console master;
    ASSERT_TRUE(start_master(master, {url}, "Text of Stays")) << master.output;
    struct wire {
        std::int32_t kind, x, y, b;
    };
    struct {
        const char *name;
        wire ev;
        std::int32_t length; // Of the initial data.
    } const cases[] = {
        {"initial data longer than any", {0, 80, 25, 0}, 1 << 30},
        {"a negative length", {0, 80, 25, 0}, -8},
        {"a size beyond any terminal", {0, 1 << 20, 25, 0}, 0},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        int fd = connect_to(runtime.path + "/zemta/socket.0");
        ASSERT_GE(fd, 0);
        // The event, the type name, the directory, the environment bits,
        // then the length.
        std::string bytes(sizeof(wire) + 16 + 8192 + 4, '\0');
        std::memcpy(bytes.data(), &tc.ev, sizeof tc.ev);
        bytes.append(reinterpret_cast<const char *>(&tc.length), 4);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
        pollfd p = {fd, POLLIN, 0};
        char buf[4096];
        ssize_t n = 1;
        while (n > 0 && poll(&p, 1, 20000) == 1)
            n = read(fd, buf, sizeof buf);
        EXPECT_EQ(n, 0) << "the master closed the connection";
        close(fd);
    }
    EXPECT_EQ(waitpid(master.child, nullptr, WNOHANG), 0);
    master.screen.resize(80, 25);
    master.type("\014");
    EXPECT_TRUE(master.shows("Text of Stays")) << master.output;
}

TEST_F(instance_pty_test, no_connect_and_other_base_sessions_run_apart)
{
    struct {
        const char *name;
        std::vector<std::string> args;
    } const cases[] = {
        {"-no-connect", {"-no-connect"}},
        {"another base session", {"-base-session", "1"}},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        test_server server({{{page("Apart")}, true}, {{page("Apart")}, true}});
        std::string url = server.base() + "/apart.html";
        console master, apart;
        ASSERT_TRUE(start_master(master, {url}, "Text of Apart"))
            << master.output;
        std::vector<std::string> args = tc.args;
        args.push_back(url);
        apart.start(home.path, runtime.path, args);
        ASSERT_TRUE(apart.shows("Text of Apart")) << apart.output;
        EXPECT_EQ(server.requests().size(), 2u)
            << "the second start fetched for itself";
        ASSERT_TRUE(master.quit());
        // The other one is its own process: the master's end leaves it.
        EXPECT_EQ(waitpid(apart.child, nullptr, WNOHANG), 0);
        apart.type("\014");
        EXPECT_TRUE(apart.shows("Text of Apart"));
    }
}

TEST_F(instance_pty_test, the_masters_death_gives_the_console_back)
{
    test_server server({{{page("Dies")}, true}, {{page("Dies")}, true}});
    std::string url = server.base() + "/dies.html";
    console master, second;
    ASSERT_TRUE(start_master(master, {url}, "Text of Dies")) << master.output;
    second.start(home.path, runtime.path, {url});
    ASSERT_TRUE(second.shows("Text of Dies")) << second.output;
    kill(master.child, SIGKILL);
    ASSERT_TRUE(master.ended());
    ASSERT_TRUE(second.ended()) << second.output;
    EXPECT_EQ(second.status, 0);
    EXPECT_NE(second.output.find("\033[?1049l"), std::string::npos)
        << "the screen as it was comes back";
    termios given_back = second.mode();
    termios fresh = fresh_mode();
    EXPECT_EQ(given_back.c_iflag, fresh.c_iflag);
    EXPECT_EQ(given_back.c_oflag, fresh.c_oflag);
    EXPECT_EQ(given_back.c_lflag, fresh.c_lflag);

    // The dead master's socket is replaced by the next start.
    console next;
    ASSERT_TRUE(start_master(next, {url}, "Text of Dies")) << next.output;
    ASSERT_TRUE(next.quit());
}

// A terminal of another instance that does not read.

namespace {

// A web server for one request whose answer waits until the test lets it
// go, so that the test decides when the page arrives.
class held_server {
  public:
    explicit held_server(std::string answer) : answer_(std::move(answer))
    {
        listen_fd_ = listen_on_loopback(&port_);
        if (listen_fd_ >= 0)
            thread_ = std::thread([this] { serve(); });
    }
    ~held_server()
    {
        release();
        if (thread_.joinable())
            thread_.join();
        if (listen_fd_ >= 0)
            close(listen_fd_);
    }
    held_server(const held_server &) = delete;
    held_server &operator=(const held_server &) = delete;

    std::string url() const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + "/held.html";
    }
    bool asked() const { return asked_; }
    void release() { released_ = true; }

  private:
    void serve()
    {
        pollfd p = {listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1)
            return;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        std::string request;
        char buf[4096];
        pollfd r = {fd, POLLIN, 0};
        while (request.find("\r\n\r\n") == std::string::npos &&
               poll(&r, 1, 20000) == 1) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        asked_ = true;
        for (int waited = 0; !released_ && waited < 60000; waited += 10)
            usleep(10000);
        // A peer that stopped reading must not keep the test waiting.
        pollfd w = {fd, POLLOUT, 0};
        for (std::size_t done = 0;
             done < answer_.size() && poll(&w, 1, 20000) == 1;) {
            ssize_t n = send(fd, answer_.data() + done, answer_.size() - done,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EAGAIN)
                continue;
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        close(fd);
    }

    std::string answer_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> asked_{false};
    std::atomic<bool> released_{false};
    std::thread thread_;
};

// A terminal of W x H cells whose page covers nearly every cell: its
// redraw is far more than a socket and a pseudo-terminal hold.
constexpr int BIG_W = 1000;
constexpr int BIG_H = 600;

std::string
big_page()
{
    std::string body = "<title>Big</title><pre>";
    for (int i = 0; i < BIG_H; i++) {
        std::string line = i == 0     ? "FIRST-ROW"
                           : i == 500 ? "ROW-500"
                                      : "row " + std::to_string(i);
        line += ' ';
        while (line.size() < BIG_W - 10)
            line += static_cast<char>('a' + (i + line.size()) % 26);
        body += line + "\n";
    }
    body += "</pre>";
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

} // namespace

TEST_F(instance_pty_test, a_terminal_that_does_not_read_holds_up_nobody_else)
{
    struct {
        const char *name;
        bool stopped; // SIGSTOP; else its console is simply not read.
    } const cases[] = {
        {"a stopped second start", true},
        {"a second start whose console is not read", false},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        held_server held(big_page());
        test_server server(
            {{{page("Master")}, true}, {{page("Meanwhile")}, true}});
        console master, slow;
        ASSERT_TRUE(start_master(master, {server.base() + "/master.html"},
                                 "Text of Master"))
            << master.output;
        console_setup big;
        big.width = BIG_W;
        big.height = BIG_H;
        slow.start(home.path, runtime.path, {held.url()}, big);
        ASSERT_TRUE(wait_until([&] {
            slow.drain();
            return held.asked();
        }));
        ASSERT_TRUE(slow.settles());
        if (tc.stopped) {
            ASSERT_EQ(kill(slow.child, SIGSTOP), 0);
        }
        // The page arrives: the master draws it for a terminal that takes
        // nothing.
        held.release();
        usleep(300000);

        // The master's own console is answered, and a page loads there.
        master.type("g");
        ASSERT_TRUE(master.shows("Enter URL")) << master.output;
        master.type(server.base() + "/meanwhile.html\r");
        ASSERT_TRUE(master.shows("Text of Meanwhile")) << master.output;

        // Read again, the slow terminal shows its page, as a redraw from
        // scratch draws it.
        if (tc.stopped) {
            ASSERT_EQ(kill(slow.child, SIGCONT), 0);
        }
        ASSERT_TRUE(slow.shows("ROW-500"));
        ASSERT_TRUE(slow.settles());
        EXPECT_TRUE(slow.on_screen("FIRST-ROW"));
        std::vector<std::string> shown = slow.screen.rows;
        std::size_t before = slow.output.size();
        slow.type("\014");
        ASSERT_TRUE(wait_until([&] {
            slow.drain();
            return slow.output.find("\033[2J", before) != std::string::npos;
        }));
        // A redraw of this size comes in pieces, with pauses on a loaded
        // machine: wait for the whole of it rather than for one quiet spell.
        wait_until([&] {
            slow.drain();
            return slow.screen.rows == shown;
        });
        for (std::size_t y = 0; y < shown.size(); y++)
            ASSERT_EQ(slow.screen.rows[y], shown[y]) << "row " << y;

        ASSERT_TRUE(slow.quit()) << slow.output.size();
        ASSERT_TRUE(master.quit());
    }
}

namespace {

// The processes whose parent is `parent`, or with `session`, those of the
// session `parent` leads.
std::vector<pid_t>
processes_of(pid_t parent, bool session = false)
{
    std::vector<pid_t> found;
    DIR *d = opendir("/proc");
    if (!d)
        return found;
    while (dirent *e = readdir(d)) {
        pid_t p = std::atoi(e->d_name);
        if (p <= 0)
            continue;
        std::string stat = file_bytes("/proc/" + std::to_string(p) + "/stat");
        // pid (name) state ppid pgrp session ...: the name may hold blanks.
        std::size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos)
            continue;
        char state;
        int ppid, pgrp, sid;
        if (std::sscanf(stat.c_str() + name_end + 1, " %c %d %d %d", &state,
                        &ppid, &pgrp, &sid) == 4 &&
            (session ? sid : ppid) == parent)
            found.push_back(p);
    }
    closedir(d);
    return found;
}

// The sockets among the descriptors of process pid.
std::vector<std::string>
sockets_of(pid_t pid)
{
    std::vector<std::string> found;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return found;
    while (dirent *e = readdir(d)) {
        char target[256];
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target,
                             sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = 0;
        if (std::strncmp(target, "socket:", 7) == 0)
            found.push_back(std::string(e->d_name) + " -> " + target);
    }
    closedir(d);
    return found;
}

bool
write_text(const std::string &path, const std::string &text)
{
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f)
        return false;
    bool ok = std::fputs(text.c_str(), f) >= 0;
    return std::fclose(f) == 0 && ok;
}

} // namespace

TEST_F(instance_pty_test,
       a_program_the_master_started_keeps_none_of_its_sockets)
{
    test_server server({{{page("Kept")}, true}, {{page("Kept")}, true}});
    std::string url = server.base() + "/kept.html";
    // The shell stays, as a viewer left open does.
    console_setup setup;
    setup.shell = home.path + "/shell.sh";
    setup.under_shell = true;
    ASSERT_TRUE(write_text(setup.shell, "#!/bin/sh\n"
                                        "touch \"$HOME/ran\"\n"
                                        "exec sleep 60\n"));
    chmod(setup.shell.c_str(), 0755);
    console master;
    ASSERT_TRUE(start_master(master, {url}, "Text of Kept", setup))
        << master.output;
    std::vector<pid_t> program = processes_of(master.child);
    ASSERT_EQ(program.size(), 1u);
    master.type("\033");
    ASSERT_TRUE(master.shows("File    View")) << master.output;
    master.type("\r");
    ASSERT_TRUE(master.shows("OS shell")) << master.output;
    master.type("o");
    ASSERT_TRUE(wait_until(
        [&] { return access((home.path + "/ran").c_str(), F_OK) == 0; }));

    kill(program[0], SIGKILL);
    ASSERT_TRUE(wait_until([&] { return kill(program[0], 0) < 0; }));
    // What is left of the session is the shell under which the program
    // ran and what the program started; none of it holds a socket the
    // program made.
    std::vector<std::string> inherited = sockets_of(master.child);
    std::vector<pid_t> left = processes_of(master.child, true);
    EXPECT_GE(left.size(), 2u);
    for (pid_t p : left) {
        SCOPED_TRACE("process " + std::to_string(p) + ": " +
                     file_bytes("/proc/" + std::to_string(p) + "/cmdline"));
        EXPECT_EQ(sockets_of(p), inherited);
    }
    // Nobody answers at the dead master's socket: the next start takes
    // its place at once instead of waiting for the shell to end.
    console next;
    EXPECT_TRUE(start_master(next, {url}, "Text of Kept")) << next.output;
    for (pid_t p : left)
        if (p != master.child)
            kill(p, SIGKILL);
    EXPECT_TRUE(next.quit());
}
