// tests/support/ftp_servers.cpp: the FTP servers of the tests.
#include "support/ftp_servers.h"

#include "support/net_harness.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Provides FTP servers in two ways: real ones run as child processes, and a scripted one run on a
// thread of this process. A child gets its configuration or script from a temporary directory, has
// its output sent to a file there, and counts as started once its port accepts a connection; a
// failed start is explained in why_. The scripted server takes one control connection at a time,
// splits the input into lines, records each under lock_ and passes verb and argument to a
// callback. The callback replies through the session, which also carries the data connection and
// the state kept between commands.
extern char **environ;

bool
set_site_mtime(const std::string &path, long mtime)
{
    // Access and modification time both get the same whole second. With AT_SYMLINK_NOFOLLOW a
    // symbolic link is stamped itself, not its target.
    timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    return utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0;
}

bool
write_site_file(const std::string &path, const std::string &bytes, long mtime,
                int mode)
{
    {
        // The inner block closes the stream before the time is set; bytes flushed later would move
        // the modification time to now.
        std::ofstream f(path, std::ios::binary);
        f << bytes;
        if (!f)
            return false;
    }
    // chmod() gives exactly the asked bits, which a mode passed at creation would not, as the
    // umask cuts it.
    return chmod(path.c_str(), static_cast<mode_t>(mode)) == 0 &&
           set_site_mtime(path, mtime);
}

namespace {

// A port that was free a moment ago.
int
free_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    // The port in the address is still 0, so the kernel picks one and getsockname() reads it back.
    // On failure the result stays 0, which wait_listening() does not try to connect to.
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

bool
port_answers(int port, bool ipv6)
{
    int s = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage ss = {};
    socklen_t len;
    if (ipv6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<std::uint16_t>(port));
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<std::uint16_t>(port));
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    // This is a real connection, closed without a command, so the probed server sees one short
    // extra client before the test's own.
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&ss), len) == 0;
    close(s);
    return ok;
}

void
pause_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void
write_all(int fd, const std::string &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n =
            send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // Gives up silently when the peer is gone; callers learn nothing of it and go on to their
        // next step.
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

spawned_ftp_server::~spawned_ftp_server() { stop(); }

std::string
spawned_ftp_server::base() const
{
    return (ipv6_ ? "ftp://[::1]:" : "ftp://127.0.0.1:") +
           std::to_string(port_);
}

bool
spawned_ftp_server::spawn(const std::vector<std::string> &argv,
                          const std::string &out_path)
{
    // posix_spawn() takes pointers to writable characters, so the arguments are copied. The
    // pointers in args stay valid because store is not resized after they are taken.
    std::vector<std::string> store = argv;
    std::vector<char *> args;
    for (auto &a : store)
        args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child carries these actions out in order: descriptor 1 must already be the output file
    // when it is duplicated to 2, so that error messages land there too.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid;
    // The error comes back as the return value, not in errno. args[0] must be a path, as PATH is
    // not searched.
    int err = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (err) {
        why_ = argv[0] + " could not be started: " + std::strerror(err);
        return false;
    }
    pid_ = pid;
    return true;
}

bool
spawned_ftp_server::wait_listening(const std::string &out_path)
{
    // 400 rounds of 25 ms give the server about ten seconds to start.
    for (int i = 0; i < 400; i++) {
        int status;
        // The child is looked at before the port, so a server that died is reported with its
        // output even if some other process answers there. waitpid() has also reaped it, and
        // clearing pid_ keeps stop() from signalling a number the system may reuse.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            why_ = "the server ended at once: " + file_bytes(out_path);
            return false;
        }
        if (port_ > 0 && port_answers(port_, ipv6_))
            return true;
        pause_ms(25);
    }
    why_ = "the server never listened on its port";
    stop();
    return false;
}

void
spawned_ftp_server::stop()
{
    // Makes a second call harmless, and keeps -1 away from kill(), where it would mean every
    // process this one may signal.
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    // Allows about two seconds for an orderly end before SIGKILL; the waitpid() after that may
    // block, since the signal cannot be ignored.
    for (int i = 0; i < 200; i++) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        pause_ms(10);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

vsftpd_server::vsftpd_server(const std::string &root,
                             const std::vector<std::string> &passwords,
                             bool no_password, bool passive)
{
    const char *binary = "/usr/sbin/vsftpd";
    if (access(binary, X_OK)) {
        why_ = "vsftpd is not installed (Debian package vsftpd)";
        return;
    }
    if (geteuid() != 0) {
        why_ = "vsftpd runs anonymous sessions only when started as root";
        return;
    }
    if (dir_.path.empty()) {
        why_ = "no temporary directory";
        return;
    }
    std::string empty = dir_.path + "/empty";
    mkdir(empty.c_str(), 0755);
    std::string emails;
    for (const std::string &p : passwords)
        emails += p + "\n";
    write_site_file(dir_.path + "/emails", emails, 0);
    // The anonymous user is the system's "ftp" when the package made one.
    const char *ftp_user = getpwnam("ftp") ? "ftp" : "nobody";
    // vsftpd reads its port from the configuration, so the number has to be known before the
    // server starts.
    port_ = free_port();
    // background=NO keeps the server in the spawned process, which is the one pid_ watches and
    // stops. The protocol log, in vsftpd's own format, is what commands() reads back, so those
    // settings and the log path must stay in step with it.
    std::string conf = "listen=YES\n"
                       "listen_ipv6=NO\n"
                       "listen_address=127.0.0.1\n"
                       "listen_port=" +
                       std::to_string(port_) +
                       "\n"
                       "background=NO\n"
                       "anonymous_enable=YES\n"
                       "local_enable=NO\n"
                       "write_enable=NO\n"
                       "anon_root=" +
                       root +
                       "\n"
                       "ftp_username=" +
                       ftp_user +
                       "\n"
                       // Without a password there is nothing to check.
                       "secure_email_list_enable=" +
                       (no_password ? "NO" : "YES") +
                       "\n"
                       "email_password_file=" +
                       dir_.path +
                       "/emails\n"
                       "no_anon_password=" +
                       (no_password ? "YES" : "NO") +
                       "\n"
                       "connect_from_port_20=NO\n"
                       "pasv_enable=" +
                       (passive ? "YES" : "NO") +
                       "\n"
                       "seccomp_sandbox=NO\n"
                       "isolate=NO\n"
                       "isolate_network=NO\n"
                       "delay_failed_login=0\n"
                       "delay_successful_login=0\n"
                       "use_localtime=NO\n"
                       "secure_chroot_dir=" +
                       empty +
                       "\n"
                       "xferlog_enable=YES\n"
                       "xferlog_std_format=NO\n"
                       "log_ftp_protocol=YES\n"
                       "vsftpd_log_file=" +
                       dir_.path + "/log\n";
    std::string conf_path = dir_.path + "/vsftpd.conf";
    write_site_file(conf_path, conf, 0, 0600);
    std::string out = dir_.path + "/out";
    if (spawn({binary, conf_path}, out))
        wait_listening(out);
}

// Stops the child while this class's members still exist; the base destructor's own stop() then
// finds pid_ at -1 and returns.
vsftpd_server::~vsftpd_server() { stop(); }

std::vector<std::string>
vsftpd_server::commands() const
{
    std::vector<std::string> got;
    std::istringstream log(file_bytes(dir_.path + "/log"));
    static const std::string mark = "FTP command: Client \"127.0.0.1\", \"";
    for (std::string line; std::getline(log, line);) {
        std::size_t at = line.find(mark);
        if (at == std::string::npos)
            continue;
        std::string rest = line.substr(at + mark.size());
        if (!rest.empty() && rest.back() == '"')
            rest.pop_back();
        got.push_back(rest);
    }
    return got;
}

pyftpd_server::pyftpd_server(const std::string &root, bool ipv6)
{
    ipv6_ = ipv6;
    const char *python = "/usr/bin/python3";
    if (access(python, X_OK) ||
        access("/usr/lib/python3/dist-packages/pyftpdlib", F_OK)) {
        why_ = "pyftpdlib is not installed (Debian package python3-pyftpdlib)";
        return;
    }
    if (dir_.path.empty()) {
        why_ = "no temporary directory";
        return;
    }
    std::string script = dir_.path + "/server.py";
    // The script binds port 0 and reports the number the kernel chose. It writes to a second name
    // and renames it, so the reader below finds either no file or the whole number, never half of
    // one.
    write_site_file(script,
                    "import logging, os, sys\n"
                    "from pyftpdlib.authorizers import DummyAuthorizer\n"
                    "from pyftpdlib.handlers import FTPHandler\n"
                    "from pyftpdlib.servers import FTPServer\n"
                    "logging.disable(logging.CRITICAL)\n"
                    "root, port_file, host = sys.argv[1:4]\n"
                    "users = DummyAuthorizer()\n"
                    "users.add_anonymous(root)\n"
                    "users.add_user('user1', 'secret', root)\n"
                    "FTPHandler.authorizer = users\n"
                    "FTPHandler.auth_failed_timeout = 0\n"
                    "server = FTPServer((host, 0), FTPHandler)\n"
                    "with open(port_file + '.new', 'w') as f:\n"
                    "    f.write(str(server.socket.getsockname()[1]))\n"
                    "os.rename(port_file + '.new', port_file)\n"
                    "server.serve_forever()\n",
                    0);
    std::string port_file = dir_.path + "/port";
    std::string out = dir_.path + "/out";
    if (!spawn({python, script, root, port_file, ipv6 ? "::1" : "127.0.0.1"},
               out))
        return;
    // An empty text means the port is not written yet; only then is the child checked for an early
    // end, so that waiting does not outlast it.
    for (int i = 0; i < 400 && port_ <= 0; i++) {
        std::string text = file_bytes(port_file);
        if (!text.empty())
            port_ = std::atoi(text.c_str());
        else if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            why_ = "pyftpdlib ended at once: " + file_bytes(out);
            return;
        } else
            pause_ms(25);
    }
    // If no port came, port_ is still 0: this call then connects to nothing, runs to its time
    // limit, sets why_ and stops the child.
    wait_listening(out);
}

pyftpd_server::~pyftpd_server() { stop(); }

void
script_ftp_server::session::send(const std::string &text)
{
    if (fd >= 0)
        write_all(fd, text);
}

int
script_ftp_server::session::open_passive()
{
    // A listener left over from an earlier call is dropped, so at most one is open. The caller has
    // to tell the client the returned port in its reply.
    if (passive_fd >= 0)
        ::close(passive_fd);
    int port = 0;
    passive_fd = listen_on_loopback(&port);
    return passive_fd >= 0 ? port : -1;
}

void
script_ftp_server::session::send_data(const std::string &bytes,
                                      const char *from, std::atomic<bool> *gate)
{
    // A passive listener takes precedence over an address from PORT. It serves a single transfer:
    // it is closed after one accept, or after five seconds without a client, and the next transfer
    // needs a new open_passive().
    if (passive_fd >= 0) {
        pollfd p = {passive_fd, POLLIN, 0};
        int s =
            poll(&p, 1, 5000) > 0 ? accept(passive_fd, nullptr, nullptr) : -1;
        ::close(passive_fd);
        passive_fd = -1;
        if (s >= 0) {
            write_all(s, bytes);
            // With a gate, the bytes are out but the connection stays open, so the client does not
            // see the end of the data until the gate is set or the server stops.
            while (gate && !gate->load() && !stop->load())
                pause_ms(1);
            ::close(s);
        }
        return;
    }
    if (!have_port)
        return;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    // Binding to from, with port 0 for a free one, decides which source address the client sees on
    // the data connection.
    inet_pton(AF_INET, from, &local.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0 &&
        connect(s, reinterpret_cast<sockaddr *>(&data_address),
                sizeof data_address) == 0) {
        write_all(s, bytes);
        while (gate && !gate->load() && !stop->load())
            pause_ms(1);
    }
    ::close(s);
}

void
script_ftp_server::session::close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    if (passive_fd >= 0)
        ::close(passive_fd);
    passive_fd = -1;
    // Ends both inner loops of run(). The descriptors are already -1, so run() may close the
    // session again, and a later send() does nothing.
    closed = true;
}

script_ftp_server::script_ftp_server(std::string greeting, answer_fn answer)
    : greeting_(std::move(greeting)), answer_(std::move(answer))
{
    listen_fd_ = listen_on_loopback(&port_);
    if (listen_fd_ < 0)
        return;
    thread_ = std::thread([this] { run(); });
}

script_ftp_server::~script_ftp_server()
{
    // Set before join() because the thread watches it in its polls and, through the session's
    // pointer, while waiting on a gate.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
}

std::string
script_ftp_server::base() const
{
    return "ftp://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string>
script_ftp_server::commands()
{
    std::lock_guard<std::mutex> g(lock_);
    return commands_;
}

int
script_ftp_server::accepted()
{
    std::lock_guard<std::mutex> g(lock_);
    return accepted_;
}

// PORT a,b,c,d,p,q into an address; false when it is not one.
static bool
parse_port(const std::string &arg, sockaddr_in *out)
{
    unsigned v[6];
    if (std::sscanf(arg.c_str(), "%u,%u,%u,%u,%u,%u", &v[0], &v[1], &v[2],
                    &v[3], &v[4], &v[5]) != 6)
        return false;
    for (unsigned x : v)
        if (x > 255)
            return false;
    *out = {};
    out->sin_family = AF_INET;
    out->sin_addr.s_addr = htonl(v[0] << 24 | v[1] << 16 | v[2] << 8 | v[3]);
    out->sin_port = htons(static_cast<std::uint16_t>(v[4] << 8 | v[5]));
    return true;
}

void
script_ftp_server::run()
{
    while (!stop_) {
        pollfd p = {listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0)
            continue;
        // A fresh session for each connection, so directory, restart offset and PORT address do
        // not carry over to the next client.
        session s;
        s.fd = fd;
        s.stop = &stop_;
        {
            std::lock_guard<std::mutex> g(lock_);
            s.number = ++accepted_;
        }
        s.send(greeting_);
        std::string pending;
        while (!stop_ && !s.closed) {
            pollfd q = {s.fd, POLLIN, 0};
            if (poll(&q, 1, 20) <= 0)
                continue;
            char buf[4096];
            ssize_t n = read(s.fd, buf, sizeof buf);
            if (n <= 0)
                break;
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t lf;
            // One read may bring several commands or part of one: complete lines are handled in
            // turn and the rest waits in pending. After the callback closes the session, lines
            // still waiting are neither recorded nor answered.
            while (!s.closed &&
                   (lf = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, lf);
                pending.erase(0, lf + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                {
                    std::lock_guard<std::mutex> g(lock_);
                    // Recorded before the callback runs, so a client that has a reply can already
                    // find its command in commands(). The lock is released first, which lets the
                    // callback call commands() itself without a deadlock.
                    commands_.push_back(std::to_string(s.number) + ":" + line);
                }
                // Splits at the first space only: "retr a b.txt" becomes RETR with "a b.txt".
                // Without a space the whole line is the verb and the argument is empty.
                std::size_t space = line.find(' ');
                std::string verb = line.substr(0, space);
                std::string arg =
                    space == std::string::npos ? "" : line.substr(space + 1);
                for (char &ch : verb)
                    ch = static_cast<char>(
                        std::toupper(static_cast<unsigned char>(ch)));
                // Parsed before the callback, which can therefore rely on have_port when it
                // answers. A malformed PORT also revokes an earlier good one.
                if (verb == "PORT")
                    s.have_port = parse_port(arg, &s.data_address);
                answer_(s, verb, arg);
            }
        }
        s.close();
    }
}

void
script_ftp_server::standard_answer(
    session &s, const std::string &verb, const std::string &arg,
    const std::vector<std::pair<std::string, std::string>> &files)
{
    // Names in files have no leading slash, so "pub/a.txt" is found as "/pub/a.txt" and relative
    // paths are not found.
    auto find = [&](const std::string &path) -> const std::string * {
        for (const auto &f : files)
            if ("/" + f.first == path)
                return &f.second;
        return nullptr;
    };
    if (verb == "USER") {
        s.send("331 Password please.\r\n");
    } else if (verb == "PASS") {
        s.send("230 Welcome.\r\n");
    } else if (verb == "TYPE") {
        s.send("200 Type set.\r\n");
    } else if (verb == "PORT") {
        s.send(s.have_port ? "200 PORT ok.\r\n" : "501 Bad PORT.\r\n");
    } else if (verb == "CWD") {
        s.cwd = arg;
        s.send(find(arg) ? "250 Directory changed.\r\n"
                         : "550 No such directory.\r\n");
    } else if (verb == "REST") {
        s.restart = std::atol(arg.c_str());
        s.send("350 Restarting.\r\n");
    } else if (verb == "RETR" || verb == "LIST") {
        // LIST sends the entry named like the current directory, so a directory needs an entry of
        // its own holding its listing text.
        const std::string *content = find(verb == "LIST" ? s.cwd : arg);
        if (!content || (verb == "RETR" && !arg.empty() && arg.back() == '/')) {
            s.send("550 No such file.\r\n");
            return;
        }
        // substr() throws when it starts past the end, so the offset is capped: for ten bytes,
        // REST 4 sends six and REST 50 sends none.
        std::string bytes = content->substr(std::min<std::size_t>(
            static_cast<std::size_t>(s.restart), content->size()));
        // A restart offset holds for one transfer; the next one starts from the beginning unless
        // REST comes again.
        s.restart = 0;
        // The size told here is that of the whole file, even when a restart sends just its tail.
        s.send("150 Opening data connection (" +
               std::to_string(content->size()) + " bytes).\r\n");
        // Returns after the data connection is closed, so 226 follows the data. It is also sent
        // when no data connection came about.
        s.send_data(bytes);
        s.send("226 Transfer complete.\r\n");
    } else {
        // PASV and EPSV end up here as well, so with these answers a client has to use PORT to get
        // data.
        s.send("502 Not implemented.\r\n");
    }
}
