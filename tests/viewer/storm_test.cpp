// The browser under a storm: the program in a pseudo-terminal over a site
// served on the loopback (tables, forms, frames, an image map, a long page,
// a page that never ends, a slow server, a server that resets) gets random
// keys of every keymap, mouse reports and wheel turns, addresses typed into
// Go to URL, resizes from 1 x 1 to 300 x 100, and stops and continues, from
// a seeded generator. It must neither crash nor report an internal error, a
// leak or a sanitizer finding, must give the terminal back when it quits,
// and, back on its first page (a frameset of the biggest pages at the
// biggest size) with the caches flushed, must hold what it held there
// before: its own count of live blocks within what the storm made it
// record, its resident memory within a few MiB.
//
// ZEMTA_STORM_SEED replays a run (the seed is printed at the start);
// ZEMTA_STORM_SECONDS sets how long the storm blows (default 60).
//
// Everything the program fetches over HTTP, HTTPS and FTP goes through the
// site's server as its proxy, which answers for nothing but itself; what
// goes direct (finger) is typed only for the loopback, and a typed name
// that is no URL is a file of the run's own directory: no key reaches the
// outside world.
#include "support/test_files.h"
#include "support/vt_screen.h"
#include "terminal/kbdbind.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <random>
#include <sched.h>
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

// What the storm types into Go to URL: the site's pages by every form of
// address, addresses that fail in every way, and the local files and the
// schemes that need no server. Nothing names a host but the loopback: what
// the proxy does not carry (finger) goes only there.
std::vector<std::string>
typed_urls(int port, const std::string &home)
{
    std::string p = std::to_string(port);
    std::string site = "http://127.0.0.1:" + p;
    std::vector<std::string> urls;
    for (const char *path :
         {"/", "/table.html", "/form.html?t=typed&c=on&r=1&s=three",
          "/frames.html", "/map.html", "/long.html#bottom", "/wide.html",
          "/endless", "/slow", "/reset", "/half-reset", "/redirect", "/loop",
          "/file.bin", "/plain.txt", "/missing", "/auth", "/inner.html#x"})
        urls.push_back(site + path);
    for (const std::string &u : std::vector<std::string>{
             // The same site by other names and forms.
             "127.0.0.1:" + p + "/long.html", "http://localhost:" + p + "/",
             "http://user:secret@127.0.0.1:" + p + "/auth",
             "HTTP://127.0.0.1:" + p + "/%7Efile.bin", site + "/./a/../",
             site + "/caf\xc3\xa9?q=\xff%00%zz#\xe5\xad\x97",
             site + "/" + std::string(3000, 'a'),
             // A port where nothing listens, one beyond the last, one that
             // answers another protocol, and broken addresses.
             "http://127.0.0.1:1/", "finger://127.0.0.1:1/nobody",
             "finger://127.0.0.1:" + p + "/someone",
             "https://127.0.0.1:" + p + "/", "ftp://127.0.0.1:" + p + "/",
             "http://127.0.0.1:99999/", "http://127.0.0.1:-1/", "http://[",
             "http://[::1", "http://[::1]:" + p + "/", "http://",
             "http:", "://", "", "   ", "http://127.0.0.1:" + p + "\t/x",
             // Local files: the run's own directory and a page in it, by
             // name and by URL, and files that are not there or not files.
             "local.html", "./", "file://" + home + "/local.html",
             "file://" + home + "/", "file://" + home + "/dl/",
             "file:///nonexistent/zemta", "file:///dev/null",
             // Schemes that are handed to a program, refused or unknown.
             "mailto:someone@outside.invalid", "telnet://127.0.0.1:" + p,
             "tn3270://127.0.0.1", "javascript:alert(1)", "about:blank",
             "data:text/html,<b>x</b>", "user:x", "nosuchscheme://x"})
        urls.push_back(u);
    return urls;
}

// A line of the memory figures the system keeps of a process, in KiB:
// "VmRSS" all it has resident, "RssAnon" the part that is no file's (the
// heap, the stacks, and a sanitizer's own records; not the code of the
// program and of the libraries it has loaded).
long
status_kib(pid_t pid, const char *field)
{
    FILE *f =
        std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f)
        return -1;
    std::size_t n = std::strlen(field);
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
            kib = std::strtol(line + n + 1, nullptr, 10);
            break;
        }
    std::fclose(f);
    return kib;
}

long
resident_kib(pid_t pid)
{
    return status_kib(pid, "VmRSS");
}

// Where the system allows it (as root), the test and the program it runs
// live in a network of their own with nothing but a loopback: whatever the
// storm types as an address or sets as the proxy in the network options,
// nothing leaves the machine. Made before the site's server, which listens
// on that loopback; the old network comes back at the end.
class loopback_only {
  public:
    loopback_only()
    {
        old_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (old_ < 0 || unshare(CLONE_NEWNET) != 0)
            return;
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr = {};
        std::strcpy(ifr.ifr_name, "lo");
        if (s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
            ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
            isolated_ = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
        }
        if (s >= 0)
            close(s);
        if (!isolated_)
            setns(old_, CLONE_NEWNET);
    }
    ~loopback_only()
    {
        if (isolated_)
            setns(old_, CLONE_NEWNET);
        if (old_ >= 0)
            close(old_);
    }
    loopback_only(const loopback_only &) = delete;
    loopback_only &operator=(const loopback_only &) = delete;

  private:
    int old_ = -1;
    bool isolated_ = false;
};

class storm_test : public ::testing::Test {
  protected:
    temp_dir home{"storm"};
    loopback_only network;
    site_server site;
    int master = -1;
    pid_t child = -1;
    std::string tail; // The newest output, for the messages of a failure.
    std::size_t seen = 0;
    bool alternate = false;   // The program is on the alternate screen.
    std::size_t received = 0; // Bytes the program has written.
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
        f = std::fopen((home.path + "/local.html").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f,
                     "<title>Local</title><a href=\"local.html\">again</a> "
                     "<a href=\"%s/\">the site</a> <a href=\"dl/\">dl</a>",
                     site.base().c_str());
        std::fclose(f);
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
            // A name typed as a URL is a file of the current directory:
            // the run's own, not the build tree with its test programs of
            // a hundred MiB and more.
            if (chdir(home.path.c_str()) != 0)
                _exit(127);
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
            received += static_cast<std::size_t>(n);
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

    // What the program wrote to its standard error. The mail and telnet
    // programs start as /bin/true, but the storm's typing may replace
    // them in the options with text of its own, which the shell then
    // complains about when a mailto or telnet address opens: the user's
    // command run as typed, no fault of the program's.
    std::string errors()
    {
        std::string all = file_bytes(home.path + "/stderr"), kept;
        for (std::size_t at = 0; at < all.size();) {
            std::size_t end = all.find('\n', at);
            end = end == std::string::npos ? all.size() : end + 1;
            if (all.compare(at, 4, "sh: ") != 0)
                kept.append(all, at, end - at);
            at = end;
        }
        return kept;
    }

    // The first page: the frames, which show the index, the long page and
    // the tables and forms, at the biggest size, so that the memory they
    // take is counted in.
    bool first_page()
    {
        resize(300, 100);
        start(site.base() + "/frames.html");
        if (!wait_until([&] { return screen.title == first_title; }))
            return false;
        usleep(1000000);
        drain();
        return true;
    }
    static constexpr const char *first_title = "Zemta - Frames";

    // Chooses the entry `up` places above the last one (Exit) of the File
    // menu: by place, not by name, as the storm may have chosen another
    // language.
    void file_menu_entry(int up)
    {
        type("\033[21~"); // F10: the File menu.
        usleep(200000);
        type("\033[F"); // End.
        for (int i = 0; i < up; i++)
            type("\033[A");
        type("\r");
    }

    // The bytes the program's own allocator counts as in use, with the
    // caches flushed first, read off its Memory info box; -1 when the box
    // does not show.
    long live_heap()
    {
        file_menu_entry(4); // Flush all caches.
        usleep(300000);
        drain();
        std::vector<std::string> under = screen.rows;
        file_menu_entry(2); // Memory info.
        long bytes = -1;
        wait_until(
            [&] {
                bytes = shown_number(under);
                return bytes >= 0;
            },
            10);
        type("\r"); // OK.
        usleep(300000);
        drain();
        return bytes;
    }

    // The count the box shows once it has refreshed: "N bytes..., last M,
    // difference D" in any language, the three numbers agreeing.
    long shown_number(const std::vector<std::string> &under)
    {
        for (std::size_t y = 0; y < screen.rows.size(); y++) {
            const std::string &r = screen.rows[y];
            if (y < under.size() && r == under[y])
                continue;
            std::vector<long> n;
            for (std::size_t i = 0; i < r.size(); i++) {
                if (!std::isdigit(static_cast<unsigned char>(r[i])))
                    continue;
                char *end;
                long v = std::strtol(r.c_str() + i, &end, 10);
                n.push_back(i > 0 && r[i - 1] == '-' ? -v : v);
                i = static_cast<std::size_t>(end - r.c_str());
            }
            for (std::size_t i = 0; i + 2 < n.size(); i++)
                if (n[i] > 65536 && n[i + 1] > 65536 &&
                    n[i] - n[i + 1] == n[i + 2])
                    return n[i];
        }
        return -1;
    }

    // Waits, a second at most (a page that never ends is never quiet),
    // until the program has written nothing for a moment: done with the
    // keys it was given.
    void settle()
    {
        auto deadline = clock_type::now() + std::chrono::seconds(1);
        auto quiet = clock_type::now();
        std::size_t seen_bytes = received;
        while (clock_type::now() < deadline &&
               clock_type::now() - quiet < std::chrono::milliseconds(300)) {
            usleep(10000);
            drain();
            if (received != seen_bytes) {
                seen_bytes = received;
                quiet = clock_type::now();
            }
        }
    }

    // Closes what the storm left open, with a few Escapes (one too many
    // only opens the menu bar, through which F10 passes on), and opens the
    // File menu. A lone Escape is told from a sequence by time: each key
    // waits for the program to have done with the one before, as it may
    // still be busy with what the storm left it.
    void open_file_menu()
    {
        for (int i = 0; i < 4; i++) {
            settle();
            type("\033");
            usleep(300000);
        }
        settle();
        type("\033[21~"); // F10: the File menu.
    }

    // Puts the site's server back as the proxy, in the network options
    // (the fourth entry of the Setup menu, the fifth of the bar), where the
    // storm may have typed anything.
    void restore_proxy()
    {
        std::string proxy = "127.0.0.1:" + std::to_string(site.port());
        open_file_menu();
        for (int i = 0; i < 4; i++) {
            settle();
            type("\033[C"); // Right: the next menu.
        }
        settle();
        type("\033[H\033[B\033[B\033[B\r"); // Home, three down, Enter.
        settle();
        // The HTTP proxy, Tab, the FTP proxy, Enter: OK.
        type("\025" + proxy + "\t\025" + proxy + "\r");
        settle();
    }

    // Closes what the storm left open and goes to `url` through Go to URL,
    // the first entry of the File menu, until the page titled `title` shows.
    bool go_to(const std::string &url, const std::string &title)
    {
        for (int attempt = 0; attempt < 5; attempt++) {
            open_file_menu();
            settle();
            type("\033[H\r"); // Home, Enter: Go to URL.
            settle();
            type("\025" + url + "\r"); // Ctrl-U empties the field first.
            if (wait_until([&] { return screen.title == title; }, 5))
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
    std::vector<std::string> urls = typed_urls(site.port(), home.path);

    termios before = new_terminal_mode();
    term = pick(0, 1) ? "xterm-utf8" : "xterm";
    // What the program holds after its first page: its live heap, and its
    // resident memory, all and the part that is no file's.
    long first_heap = -1, first_kib = -1, first_anon_kib = -1;
    auto measure_first = [&] {
        // A program started again reads the options the last one saved,
        // and the storm may have saved a proxy it typed: put it back and
        // go to the page, as at the end.
        if (!first_page()) {
            restore_proxy();
            if (!go_to(site.base() + "/frames.html", first_title))
                return false;
            usleep(1000000);
            drain();
        }
        first_heap = live_heap();
        first_kib = resident_kib(child);
        first_anon_kib = status_kib(child, "RssAnon");
        return first_heap > 0 && first_anon_kib > 0;
    };
    ASSERT_TRUE(measure_first()) << tail;

    long events = 0, restarts = 0, run_events = 0;
    auto end = clock_type::now() + std::chrono::seconds(seconds);
    while (clock_type::now() < end) {
        int kind = pick(0, 99);
        if (kind < 3) {
            // An address typed into Go to URL, opened by its key, from
            // the File menu, or with the current address to edit.
            static const char *const open[] = {"g", "\033[21~\033[H\r", "G"};
            int how = pick(0, 2);
            type(open[how]);
            std::string url = urls[static_cast<std::size_t>(
                pick(0, static_cast<int>(urls.size()) - 1))];
            if (how == 2 && pick(0, 1)) {
                // The current address with something after it.
                static const char *const tail_of[] = {"#bottom", "?x=1", "/",
                                                      "%", "/../.."};
                url = "\033[F" + std::string(tail_of[pick(0, 4)]);
            } else {
                url = "\025" + url; // Ctrl-U: the field empty first.
            }
            static const char *const then[] = {"\r", "\r", "\r", "\033", ""};
            type(url + then[pick(0, 4)]);
        } else if (kind < 55) {
            type(keys.bound[static_cast<std::size_t>(
                pick(0, static_cast<int>(keys.bound.size()) - 1))]);
        } else if (kind < 67) {
            // Text for whatever field or question is open, without the
            // letters that quit at once where no field is: the memory is
            // measured over the run that ends the storm, which should see
            // most of it.
            std::string text;
            for (int i = pick(1, 8); i > 0; i--) {
                auto c = static_cast<char>(pick(' ', '~'));
                if (c != 'q' && c != 'Q')
                    text += c;
            }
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
        run_events++;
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
            run_events = 0;
            // The measure of memory starts again with the new run, on a
            // terminal of either kind.
            term = pick(0, 1) ? "xterm-utf8" : "xterm";
            ASSERT_TRUE(measure_first()) << tail;
        }
    }
    std::printf("storm: %ld events, %ld restarts after a quit, %ld events "
                "in the last run\n",
                events, restarts, run_events);
    EXPECT_EQ(errors(), "");

    resize(300, 100);
    restore_proxy();
    // Another page first, so that the first page's title showing again
    // tells that the first page is shown again, in fresh views.
    ASSERT_TRUE(go_to(site.base() + "/here.html", "Zemta - Here")) << tail;
    ASSERT_TRUE(go_to(site.base() + "/frames.html", first_title)) << tail;
    usleep(1000000);
    drain();
    long after_heap = live_heap();
    long after_kib = resident_kib(child);
    long after_anon_kib = status_kib(child, "RssAnon");
    std::printf("live heap: %ld bytes after the first page, %ld after the "
                "storm\nresident: %ld KiB after the first page, %ld KiB "
                "after the storm; not of files: %ld KiB, %ld KiB\n",
                first_heap, after_heap, first_kib, after_kib, first_anon_kib,
                after_anon_kib);
    ASSERT_GT(after_heap, 0) << tail;
    // With the caches flushed, what the program's allocator counts is the
    // first page again and what the storm made it keep: the history of
    // the pages it went to, bookmarks, logins, the fields' histories and
    // the values typed into forms, some kilobytes a minute. Growth with
    // every event, as of a cache that is never trimmed, goes far beyond.
    EXPECT_LT(after_heap - first_heap, 256L * 1024 * std::max(1, seconds / 60));
    // The flush also gives freed memory back to the system (and empties
    // the address sanitizer's quarantine). What stays beyond the live heap
    // is the allocator's: pages it keeps where some block still lives,
    // and, under the sanitizer, its record of every distinct call chain
    // that allocated (thousands more after a minute's storm, 1.5-2.5 MiB)
    // and the shadow of the memory the storm's high point used (an eighth
    // of it). Over some thirty runs of a minute these came to 1-11 MiB with
    // the live heap at most 100 kB higher, the most on a loaded machine. Code
    // the storm paged in, and the TLS library a typed https address loads, are
    // files' and not counted.
    constexpr long slack_kib = 20 * 1024;
    EXPECT_LT(after_anon_kib - first_anon_kib, slack_kib);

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
    long warm_heap = live_heap();
    long warm_kib = resident_kib(child);
    for (int i = 0; i < 1000; i++)
        ASSERT_TRUE(round_trip()) << i << tail;
    long after_heap = live_heap();
    long after_kib = resident_kib(child);
    std::printf("live heap: %ld bytes after 100 visits, %ld after 1100\n"
                "resident: %ld KiB after 100 visits, %ld KiB after 1100\n",
                warm_heap, after_heap, warm_kib, after_kib);
    // The history holds the two pages whatever the count: the program's
    // own count of its blocks comes back to the byte.
    ASSERT_GT(warm_heap, 0) << tail;
    EXPECT_EQ(after_heap, warm_heap);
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
