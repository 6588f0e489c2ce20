// The browser under a storm: the program in a pseudo-terminal over a site
// served on the loopback (tables, forms, frames, an image map, a long page,
// a page that never ends, a slow server, a server that resets) gets random
// keys of every keymap, mouse reports and wheel turns, resizes from 1 x 1
// to 300 x 100, and stops and continues, from a seeded generator. It must
// neither crash nor report an internal error, a leak or a sanitizer
// finding, must give the terminal back when it quits, and must hold no
// more memory after the storm than a few MiB over what it held after its
// first page (a frameset of the biggest pages at the biggest size).
//
// ZEMTA_STORM_SEED replays a run (the seed is printed at the start);
// ZEMTA_STORM_SECONDS sets how long the storm blows (default 60).
//
// Everything the program fetches goes through the site's server as its
// proxy, which answers for nothing but itself: no key can reach the
// outside world, and a typed URL fails at once.
#include "support/test_files.h"
#include "support/vt_screen.h"
#include "terminal/kbdbind.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <random>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

std::string
reply(const std::string &type, const std::string &body,
      const std::string &extra = "")
{
    return "HTTP/1.0 200 OK\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extra + "\r\n" + body;
}

std::string
html(const std::string &body)
{
    return reply("text/html", body);
}

const char *const page_links =
    "<a href=\"/\">index</a> <a href=\"/table.html\">tables</a> "
    "<a href=\"/form.html\">forms</a> <a href=\"/frames.html\">frames</a> "
    "<a href=\"/map.html\">map</a> <a href=\"/long.html\">long</a> "
    "<a href=\"/endless\">endless</a> <a href=\"/slow\">slow</a> "
    "<a href=\"/reset\">reset</a> <a href=\"/half-reset\">half reset</a> "
    "<a href=\"/redirect\">redirect</a> <a href=\"/loop\">loop</a> "
    "<a href=\"/file.bin\">file</a> <a href=\"/plain.txt\">plain</a> "
    "<a href=\"/missing\">missing</a> <a href=\"/auth\">login</a> "
    "<a href=\"#bottom\">bottom</a> <a href=\"/wide.html\">wide</a> "
    "<a href=\"http://outside.invalid/\">outside</a> "
    "<a href=\"https://outside.invalid/\">secure outside</a> "
    "<a href=\"ftp://127.0.0.1:1/\">ftp</a> "
    "<a href=\"mailto:someone@outside.invalid\">mail</a> "
    "<a href=\"telnet://outside.invalid\">telnet</a>\n";

std::string
long_body()
{
    std::string b = "<title>Long</title><h1>Long</h1>";
    for (int i = 0; i < 1500; i++) {
        b += "<p>Line " + std::to_string(i) +
             " of the long page with words to search for, wrap and scroll "
             "past";
        if (i % 25 == 0)
            b += std::string(" ") + page_links;
        if (i % 100 == 0)
            b += "<pre>" + std::string(400, 'x') + "\n\ttab\tstops</pre>";
    }
    return b + "<a name=\"bottom\">bottom</a>";
}

std::string
page(const std::string &path)
{
    if (path == "/" || path == "/index.html")
        return html("<title>Storm index</title><h1>Index</h1>" +
                    std::string(page_links) +
                    "<p><a name=\"bottom\">the end</a>");
    if (path == "/table.html") {
        std::string b = "<title>Tables</title><table border=1 cellpadding=2>";
        for (int r = 0; r < 30; r++) {
            b += "<tr>";
            for (int c = 0; c < 8; c++)
                b += (r + c) % 7 == 0
                         ? "<td colspan=2 rowspan=2><table border><tr><td>"
                           "inner<td><a href=\"/long.html\">long</a>"
                           "</table>"
                         : "<td>cell " + std::to_string(r) + "," +
                               std::to_string(c);
        }
        return reply("text/html",
                     b + "</table>" + page_links +
                         "<table><tr><td><table><tr><td><table><tr><td>deep"
                         "</table></table></table>",
                     "Set-Cookie: flavour=oat; expires=Fri, 01 Jan 2100 "
                     "00:00:00 GMT\r\n");
    }
    if (path == "/form.html")
        return html(
            "<title>Forms</title><form action=\"/form.html\" method=get>"
            "<input name=t value=\"some text\"> <input type=password name=p>"
            "<input type=checkbox name=c checked> <input type=radio name=r "
            "value=1><input type=radio name=r value=2 checked>"
            "<select name=s><option>one<option selected>two<option>three"
            "</select><textarea name=a rows=4 cols=30>lines\nof text"
            "</textarea><input type=hidden name=h value=x>"
            "<input type=submit value=Send><input type=reset></form>"
            "<form action=\"/form.html\" method=post>"
            "<input name=q size=60 maxlength=10><input type=submit>"
            "<input type=image src=\"/img.gif\" name=i></form>" +
            std::string(page_links));
    if (path == "/frames.html")
        return html("<title>Frames</title><frameset rows=\"30%,*\">"
                    "<frame name=top src=\"/\"><frameset cols=\"50%,50%\">"
                    "<frame name=left src=\"/long.html\">"
                    "<frame name=right src=\"/inner.html\"></frameset>"
                    "<noframes>no frames</noframes></frameset>");
    if (path == "/inner.html")
        return html("<title>Inner</title><frameset cols=\"*,*\">"
                    "<frame src=\"/table.html\"><frame src=\"/form.html\">"
                    "</frameset>");
    if (path == "/map.html")
        return html("<title>Map</title><img src=\"/img.gif\" usemap=\"#m\" "
                    "alt=\"the map\"><map name=m>"
                    "<area shape=rect coords=\"0,0,10,10\" href=\"/\" "
                    "alt=\"Index\"><area href=\"/long.html\" alt=\"Long\">"
                    "<area href=\"/frames.html\"><area href=\"/slow\" "
                    "alt=\"Slow\"></map>" +
                    std::string(page_links));
    if (path == "/long.html")
        return html(long_body());
    if (path == "/wide.html") {
        std::string b = "<title>Wide \xe5\xad\x97</title>";
        for (int i = 0; i < 200; i++)
            b += "<p>\xe6\xbc\xa2\xe5\xad\x97 caf\xc3\xa9 e\xcc\x81 "
                 "\xf0\x9f\x98\x80 \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d "
                 "\xef\xbc\xa1\xef\xbc\xa2 <a href=\"/\">\xe7\xb4\xa2"
                 "\xe5\xbc\x95</a> \xff\xfe broken";
        return reply("text/html; charset=utf-8", b + page_links);
    }
    if (path == "/to-endless.html")
        return html("<title>To</title><a href=\"/endless\">endless</a>");
    if (path == "/here.html")
        return html("<title>Here</title><a href=\"/there.html\">there</a>");
    if (path == "/there.html")
        return html("<title>There</title>" + std::string(page_links) +
                    "<table border><tr><td>a<td>b</table>");
    if (path == "/plain.txt")
        return reply("text/plain", "plain text\n\twith a tab\n" +
                                       std::string(3000, 'p') + "\n");
    if (path == "/file.bin")
        return reply("application/octet-stream", std::string(5000, '\1'));
    if (path == "/img.gif")
        return reply("image/gif", "GIF89a\1\0\1\0\0\0\0;");
    if (path == "/redirect")
        return "HTTP/1.0 302 Found\r\nLocation: /long.html\r\n"
               "Content-Length: 0\r\n\r\n";
    if (path == "/loop")
        return "HTTP/1.0 302 Found\r\nLocation: /loop\r\n"
               "Content-Length: 0\r\n\r\n";
    if (path == "/auth")
        return "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic "
               "realm=\"storm\"\r\nContent-Length: 6\r\n\r\ndenied";
    return "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n"
           "Content-Length: 9\r\n\r\nnot found";
}

// The site and the proxy at once, a thread per connection.
class site_server {
  public:
    site_server()
    {
        listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listen_fd_, 64);
        socklen_t len = sizeof a;
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~site_server()
    {
        stop_ = true;
        thread_.join();
        close(listen_fd_);
        std::lock_guard<std::mutex> g(lock_);
        for (std::thread &t : workers_)
            t.join();
    }
    site_server(const site_server &) = delete;
    site_server &operator=(const site_server &) = delete;

    int port() const { return port_; }
    std::string base() const
    {
        return "http://127.0.0.1:" + std::to_string(port_);
    }

    // Connections of the page that never ends now being served.
    std::atomic<int> endless_open{0};

  private:
    void run()
    {
        while (!stop_) {
            pollfd p = {listen_fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd < 0)
                continue;
            std::lock_guard<std::mutex> g(lock_);
            workers_.emplace_back([this, fd] {
                serve(fd);
                close(fd);
            });
        }
    }

    // Writes all of text unless the peer goes or the server stops.
    bool send_all(int fd, const std::string &text)
    {
        std::size_t done = 0;
        while (done < text.size() && !stop_) {
            pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            ssize_t n = ::send(fd, text.data() + done, text.size() - done,
                               MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return done == text.size();
    }

    void pause_ms(int ms)
    {
        for (int i = 0; i < ms / 10 && !stop_; i++)
            usleep(10000);
    }

    void serve(int fd)
    {
        std::string in;
        char buf[4096];
        while (in.find("\r\n\r\n") == std::string::npos) {
            if (stop_ || in.size() > 65536)
                return;
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            in.append(buf, static_cast<std::size_t>(n));
        }
        std::string line = in.substr(0, in.find("\r\n"));
        std::size_t sp = line.find(' ');
        std::string target =
            sp == std::string::npos
                ? ""
                : line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1);
        // A proxy request names the server: only this one is served.
        if (target.rfind("http://", 0) == 0) {
            std::size_t slash = target.find('/', 7);
            std::string host = target.substr(7, slash - 7);
            if (host != "127.0.0.1:" + std::to_string(port_) &&
                host != "localhost:" + std::to_string(port_)) {
                send_all(fd, "HTTP/1.0 502 Bad Gateway\r\nContent-Length: "
                             "7\r\n\r\nnowhere");
                return;
            }
            target = slash == std::string::npos ? "/" : target.substr(slash);
        } else if (target.empty() || target[0] != '/') {
            send_all(fd, "HTTP/1.0 502 Bad Gateway\r\nContent-Length: "
                         "7\r\n\r\nnowhere");
            return;
        }
        std::string path = target.substr(0, target.find('?'));
        if (path == "/reset" || path == "/half-reset") {
            if (path == "/half-reset")
                send_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n"
                             "Content-Length: 5000\r\n\r\n<title>Half");
            linger l = {1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            return;
        }
        if (path == "/slow") {
            std::string r =
                html("<title>Slow</title>slowly, " + std::string(page_links));
            for (std::size_t i = 0; i < r.size(); i += 16) {
                if (!send_all(fd, r.substr(i, 16)))
                    return;
                pause_ms(100);
            }
            return;
        }
        if (path == "/endless") {
            if (!send_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: text/html"
                              "\r\n\r\n<title>Endless</title>"))
                return;
            endless_open++;
            for (long i = 0; !stop_; i++) {
                if (!send_all(fd, "<p>more " + std::to_string(i) +
                                      " <a href=\"/\">index</a>\n"))
                    break;
                pause_ms(20);
            }
            endless_open--;
            return;
        }
        send_all(fd, page(path));
    }

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<std::thread> workers_;
    std::thread thread_;
};

// What an xterm sends for a key of the binding tables.
std::string
key_bytes(int key, int modifiers)
{
    std::string s;
    switch (key) {
    case KEY_ENTER:
        s = "\r";
        break;
    case KEY_BS:
        s = "\177";
        break;
    case KEY_TAB:
        s = "\t";
        break;
    case KEY_ESC:
        s = "\033";
        break;
    case KEY_LEFT:
        s = "\033[D";
        break;
    case KEY_RIGHT:
        s = "\033[C";
        break;
    case KEY_UP:
        s = "\033[A";
        break;
    case KEY_DOWN:
        s = "\033[B";
        break;
    case KEY_INS:
        s = "\033[2~";
        break;
    case KEY_DEL:
        s = "\033[3~";
        break;
    case KEY_HOME:
        s = "\033[H";
        break;
    case KEY_END:
        s = "\033[F";
        break;
    case KEY_PAGE_UP:
        s = "\033[5~";
        break;
    case KEY_PAGE_DOWN:
        s = "\033[6~";
        break;
    default:
        if (key >= KEY_F1 && key <= KEY_F12) {
            static const char *const f[] = {"\033OP",   "\033OQ",   "\033OR",
                                            "\033OS",   "\033[15~", "\033[17~",
                                            "\033[18~", "\033[19~", "\033[20~",
                                            "\033[21~", "\033[23~", "\033[24~"};
            s = f[key - KEY_F1];
        } else if (key < 128) {
            char c = static_cast<char>(key);
            if (modifiers & KEY_MOD_CTRL)
                c = static_cast<char>(c & 0x1f);
            s = std::string(1, c);
        }
    }
    if ((modifiers & KEY_MOD_ALT) && !s.empty())
        s = "\033" + s;
    return s;
}

// Keys that would end the run or that the storm sends as signals instead.
bool
left_out(const std::string &bytes)
{
    return bytes == "q" || bytes == "Q" || bytes == "\003" || bytes == "\032" ||
           bytes == "\034";
}

struct storm_keys {
    std::vector<std::string> bound;
    storm_keys()
    {
        for (const default_binding &d : keymap_defaults()) {
            std::string b = key_bytes(d.key, d.modifiers);
            if (!b.empty() && !left_out(b))
                bound.push_back(b);
        }
    }
};

long
resident_kib(pid_t pid)
{
    FILE *f =
        std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f)
        return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmRSS: %ld", &kib) == 1)
            break;
    std::fclose(f);
    return kib;
}

class storm_test : public ::testing::Test {
  protected:
    temp_dir home{"storm"};
    site_server site;
    int master = -1;
    pid_t child = -1;
    std::string tail; // The newest output, for the messages of a failure.
    std::size_t seen = 0;
    bool alternate = false; // The program is on the alternate screen.
    screen_model screen;
    int width = 80, height = 25;
    // The terminal's type: "xterm-utf8" is one in UTF-8 (by its line in
    // the configuration).
    std::string term = "xterm";
    // The sanitizer's store of freed memory, which it fills before it
    // reuses any.
    int quarantine_mb = 1;

    void SetUp() override
    {
        ASSERT_FALSE(home.path.empty());
        std::string dir = home.path + "/.zemta";
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        FILE *f = std::fopen((dir + "/zemta.cfg").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::string proxy = "127.0.0.1:" + std::to_string(site.port());
        std::fprintf(f,
                     "http_proxy \"%s\"\nftp_proxy \"%s\"\n"
                     "mailto \"/bin/true %%\" 0\ntelnet \"/bin/true %%\" 0\n"
                     "download_dir \"%s/dl\"\nreceive_timeout 3\n"
                     "unrestartable_receive_timeout 3\nretries 1\n"
                     "memory_cache_size 256\nformat_cache_size 0\n"
                     "terminal \"xterm-utf8\" 0 0 1 utf-8\n",
                     proxy.c_str(), proxy.c_str(), home.path.c_str());
        std::fclose(f);
        mkdir((home.path + "/dl").c_str(), 0700);
    }

    void start(const std::string &url)
    {
        winsize ws = {};
        ws.ws_col = static_cast<unsigned short>(width);
        ws.ws_row = static_cast<unsigned short>(height);
        screen.resize(width, height);
        child = forkpty(&master, nullptr, nullptr, &ws);
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The program's own error output goes to a file: internal
            // errors, the leak report and the sanitizers' findings.
            int err = open((home.path + "/stderr").c_str(),
                           O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (err >= 0)
                dup2(err, 2);
            setenv("TERM", term.c_str(), 1);
            setenv("HOME", home.path.c_str(), 1);
            setenv("XDG_RUNTIME_DIR", home.path.c_str(), 1);
            setenv("EDITOR", "/bin/true", 1);
            setenv("VISUAL", "/bin/true", 1);
            setenv("MAILER", "/bin/true", 1);
            setenv("BROWSER", "/bin/true", 1);
            // The menu's shell would read the storm's keys as commands.
            setenv("SHELL", "/bin/true", 1);
            // A small quarantine keeps the resident memory a measure of
            // what the program holds, not of what the sanitizer keeps.
            setenv("ASAN_OPTIONS",
                   ("detect_leaks=1:abort_on_error=0:"
                    "allocator_release_to_os_interval_ms=100:"
                    "quarantine_size_mb=" +
                    std::to_string(quarantine_mb))
                       .c_str(),
                   1);
            for (const char *v :
                 {"CONFIG_DIR", "DISPLAY", "WINDOWID", "STY", "TMUX",
                  "TWDISPLAY", "COLUMNS", "LINES", "http_proxy", "https_proxy",
                  "ftp_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy"})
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
        char buf[65536];
        ssize_t n;
        while ((n = read(master, buf, sizeof buf)) > 0) {
            std::string got(buf, static_cast<std::size_t>(n));
            screen.feed(got);
            tail += got;
            if (tail.size() > 8192)
                tail.erase(0, tail.size() - 8192);
            std::size_t on = tail.rfind("\033[?1049h");
            std::size_t off = tail.rfind("\033[?1049l");
            if (on != std::string::npos || off != std::string::npos)
                alternate = off == std::string::npos ||
                            (on != std::string::npos && on > off);
        }
    }

    bool wait_until(const std::function<bool()> &done, int seconds = 20)
    {
        auto deadline = clock_type::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (clock_type::now() > deadline)
                return false;
            drain();
            usleep(10000);
        }
        return true;
    }

    void type(const std::string &keys)
    {
        std::size_t done = 0;
        auto deadline = clock_type::now() + std::chrono::seconds(20);
        while (done < keys.size() && clock_type::now() < deadline) {
            ssize_t n = write(master, keys.data() + done, keys.size() - done);
            if (n > 0)
                done += static_cast<std::size_t>(n);
            else
                drain(); // The program may be busy writing to us.
        }
    }

    void resize(int w, int h)
    {
        width = w;
        height = h;
        winsize ws = {};
        ws.ws_col = static_cast<unsigned short>(w);
        ws.ws_row = static_cast<unsigned short>(h);
        ioctl(master, TIOCSWINSZ, &ws);
        screen.resize(w, h);
    }

    // The modes of a new pseudo-terminal: what the program found, and must
    // leave.
    static termios new_terminal_mode()
    {
        termios t = {};
        int m, sl;
        if (openpty(&m, &sl, nullptr, nullptr, nullptr) == 0) {
            tcgetattr(sl, &t);
            close(sl);
            close(m);
        }
        return t;
    }

    termios slave_mode()
    {
        termios t = {};
        int fd = open(ptsname(master), O_RDWR | O_NOCTTY);
        if (fd >= 0) {
            tcgetattr(fd, &t);
            close(fd);
        }
        return t;
    }

    // The status of the ended program, or -1 while it runs.
    int ended()
    {
        int status;
        if (waitpid(child, &status, WNOHANG) != child)
            return -1;
        child = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string errors() { return file_bytes(home.path + "/stderr"); }

    // The first page: the frames, which show the index, the long page and
    // the tables and forms, at the biggest size, so that the memory they
    // take is counted in. The resident memory once it is shown.
    long first_page()
    {
        resize(300, 100);
        start(site.base() + "/frames.html");
        if (!wait_until([&] { return screen.title == first_title; }))
            return -1;
        usleep(1000000);
        drain();
        return resident_kib(child);
    }
    static constexpr const char *first_title = "Zemta - Frames";

    // Closes what the storm opened and goes back until the first page is
    // shown again. A page on the way that is larger than the memory cache
    // is read and formatted again (the storm may have opened one of the
    // programs beside it, megabytes of them, which the sanitizers make
    // slow): each step waits for it.
    bool back_to_first()
    {
        for (int attempt = 0; attempt < 30; attempt++) {
            type("\033");
            usleep(300000); // A lone Escape is told from a sequence by time.
            type("\033[D"); // Left: back.
            if (wait_until([&] { return screen.title == first_title; }, 5))
                return true;
        }
        return false;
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

TEST_F(storm_test, keys_mouse_resizes_and_stops_leave_it_whole)
{
    unsigned seed = static_cast<unsigned>(std::random_device{}());
    if (const char *s = std::getenv("ZEMTA_STORM_SEED"))
        seed = static_cast<unsigned>(std::strtoul(s, nullptr, 0));
    int seconds = 60;
    if (const char *s = std::getenv("ZEMTA_STORM_SECONDS"))
        seconds = std::atoi(s);
    std::printf("storm seed %u, %d seconds (ZEMTA_STORM_SEED=%u replays)\n",
                seed, seconds, seed);
    std::fflush(stdout);
    SCOPED_TRACE("ZEMTA_STORM_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) {
        return std::uniform_int_distribution<int>(lo, hi)(rng);
    };
    storm_keys keys;
    ASSERT_GT(keys.bound.size(), 60u);

    termios before = new_terminal_mode();
    term = pick(0, 1) ? "xterm-utf8" : "xterm";
    long first_page_kib = first_page();
    ASSERT_GT(first_page_kib, 0) << tail;

    long events = 0, restarts = 0;
    auto end = clock_type::now() + std::chrono::seconds(seconds);
    while (clock_type::now() < end) {
        int kind = pick(0, 99);
        if (kind < 55) {
            type(keys.bound[static_cast<std::size_t>(
                pick(0, static_cast<int>(keys.bound.size()) - 1))]);
        } else if (kind < 67) {
            // Text for whatever field or question is open.
            std::string text;
            for (int i = pick(1, 8); i > 0; i--)
                text += static_cast<char>(pick(' ', '~'));
            if (!left_out(text))
                type(text);
        } else if (kind < 71) {
            // A link followed by its number.
            type(std::to_string(pick(1, 30)) + "\r");
        } else if (kind < 85) {
            // A mouse report: press, release, drag or wheel, in the old
            // form or the extended one.
            static const int buttons[] = {0, 1, 2, 3, 32, 35, 64, 65};
            int b = buttons[pick(0, 7)];
            int x = pick(0, width), y = pick(0, height);
            if (pick(0, 1) || x > 222 || y > 222)
                type("\033[<" + std::to_string(b) + ";" +
                     std::to_string(x + 1) + ";" + std::to_string(y + 1) +
                     (b == 3 ? "m" : "M"));
            else
                type(std::string("\033[M") + static_cast<char>(32 + b) +
                     static_cast<char>(33 + x) + static_cast<char>(33 + y));
        } else if (kind < 93) {
            int r = pick(0, 9);
            if (r == 0)
                resize(1, 1);
            else if (r < 3)
                resize(pick(1, 10), pick(1, 5));
            else
                resize(pick(1, 300), pick(1, 100));
            if (pick(0, 3) == 0)
                kill(child, SIGWINCH);
        } else if (kind < 96) {
            kill(child, SIGTSTP);
            for (int i = pick(0, 5); i > 0; i--) {
                usleep(10000);
                drain();
            }
            kill(child, SIGCONT);
        } else {
            // Garbage: a broken or unknown escape sequence.
            static const char *const junk[] = {
                "\033[",        "\033[999;999H", "\033O",  "\033[1;5A",
                "\033[200~",    "\033[M",        "\033[<", "\033[?",
                "\033\033\033", "\033[<0;0;0M"};
            type(junk[pick(0, static_cast<int>(std::size(junk)) - 1)]);
        }
        events++;
        for (int i = pick(0, 3); i >= 0; i--) {
            drain();
            usleep(static_cast<useconds_t>(pick(0, 5000)));
        }
        int status = ended();
        if (status >= 0) {
            // Quitting from a menu or a question is no fault; anything
            // else is.
            ASSERT_EQ(status, 0) << "after " << events << " events\n"
                                 << errors() << tail;
            ASSERT_EQ(errors(), "") << "after " << events << " events";
            close(master);
            master = -1;
            restarts++;
            // The measure of memory starts again with the new run, on a
            // terminal of either kind.
            term = pick(0, 1) ? "xterm-utf8" : "xterm";
            first_page_kib = first_page();
            ASSERT_GT(first_page_kib, 0) << tail;
        }
    }
    std::printf("storm: %ld events, %ld restarts after a quit\n", events,
                restarts);
    EXPECT_EQ(errors(), "");

    resize(300, 100);
    ASSERT_TRUE(back_to_first()) << tail;
    usleep(1000000);
    drain();
    long after_kib = resident_kib(child);
    std::printf("resident: %ld KiB after the first page, %ld KiB after the "
                "storm\n",
                first_page_kib, after_kib);
    // The sanitizing allocator keeps some of what was freed at the storm's
    // high point (the biggest pages at the biggest sizes, many at once);
    // growth per event would be far beyond this after some thousand
    // events. What one event costs is measured exactly by the page left and
    // entered again below.
    EXPECT_LT(after_kib - first_page_kib, 24 * 1024);

    // Quits; whatever is open first goes.
    int quit_status = -1;
    ASSERT_TRUE(wait_until(
        [&] {
            type("\033");
            usleep(300000);
            type("Q");
            usleep(200000);
            type("\r");
            usleep(200000);
            drain();
            return (quit_status = ended()) >= 0;
        },
        30))
        << tail;
    EXPECT_EQ(quit_status, 0);
    drain();
    EXPECT_EQ(errors(), "");
    EXPECT_FALSE(alternate) << "the screen as it was before comes back";
    termios after = slave_mode();
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(after.c_cc), NCCS),
              std::string(reinterpret_cast<const char *>(before.c_cc), NCCS));
}

// A termination or a hangup ends the run through its usual end: the
// cookies the page set are saved, nothing leaks, and the terminal gets its
// modes and its screen back.
TEST_F(storm_test, termination_and_hangup_end_cleanly_and_save)
{
    for (int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        std::remove((home.path + "/.zemta/cookies").c_str());
        std::remove((home.path + "/stderr").c_str());
        termios before = new_terminal_mode();
        start(site.base() + "/table.html");
        ASSERT_TRUE(wait_until([&] {
            return screen.title == "Zemta - Tables";
        })) << tail;
        usleep(300000);
        kill(child, sig);
        int status = -1;
        ASSERT_TRUE(wait_until([&] { return (status = ended()) >= 0; }));
        EXPECT_LT(status, 128) << "ended by its own exit";
        drain();
        EXPECT_EQ(errors(), "");
        EXPECT_FALSE(alternate);
        termios after = slave_mode();
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(after.c_oflag, before.c_oflag);
        EXPECT_NE(file_bytes(home.path + "/.zemta/cookies").find("flavour"),
                  std::string::npos);
        close(master);
        master = -1;
    }
}

// A page left and entered again a thousand times: the memory the program
// holds does not grow with the count, and it ends without a leak.
TEST_F(storm_test, a_page_left_and_entered_again_holds_no_more_memory)
{
    // Without the store of freed memory, the first visits reach the size
    // the program keeps.
    quarantine_mb = 0;
    start(site.base() + "/here.html");
    ASSERT_TRUE(wait_until([&] { return screen.title == "Zemta - Here"; }))
        << tail;
    auto round_trip = [&] {
        type("\033[C"); // Right: the one link.
        if (!wait_until([&] { return screen.title == "Zemta - There"; }))
            return false;
        type("\033[D"); // Left: back.
        return wait_until([&] { return screen.title == "Zemta - Here"; });
    };
    // The caches and the allocators reach their size first.
    for (int i = 0; i < 100; i++)
        ASSERT_TRUE(round_trip()) << i << tail;
    long warm_kib = resident_kib(child);
    for (int i = 0; i < 1000; i++)
        ASSERT_TRUE(round_trip()) << i << tail;
    long after_kib = resident_kib(child);
    std::printf("resident: %ld KiB after 100 visits, %ld KiB after 1100\n",
                warm_kib, after_kib);
    EXPECT_LT(after_kib - warm_kib, 1024);
    type("Q");
    int status = -1;
    ASSERT_TRUE(wait_until([&] {
        if (screen.row(0).find("Exit") != std::string::npos)
            type("\r");
        return (status = ended()) >= 0;
    }));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors(), "");
}

// Going back to a frameset from a page followed inside one of its frames
// gives the frames' views to the older states; the newer location, now
// ahead in the history, must not keep pointing at them once they are
// freed at the end.
TEST_F(storm_test, back_from_a_link_in_a_frame_then_quit)
{
    start(site.base() + "/frames.html");
    ASSERT_TRUE(wait_until([&] { return screen.title == first_title; }))
        << tail;
    usleep(500000);
    type("\033[C"); // Right: the first link of the first frame.
    usleep(1000000);
    type("\033[D"); // Left: back.
    usleep(1000000);
    drain();
    type("Q");
    int status = -1;
    ASSERT_TRUE(wait_until([&] {
        if (screen.row(0).find("Exit") != std::string::npos)
            type("\r");
        return (status = ended()) >= 0;
    }));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors(), "");
}
