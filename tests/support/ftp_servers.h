// tests/support/ftp_servers.h: FTP servers for the FTP tests, all on
// 127.0.0.1 and a free high port: Debian's vsftpd and pyftpdlib, started
// with a configuration of the test's own in a temporary directory, and a
// scripted server of our own in a thread for the replies no real server
// gives on request.
//
// A real server that cannot be started here (not installed, not root)
// says why in `why`; the tests then skip with that text.
#pragma once

#include "support/test_files.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/types.h>

// Writes a file (mode as given) with its modification time set to `mtime`
// (seconds since the epoch).
bool write_site_file(const std::string &path, const std::string &bytes,
                     long mtime, int mode = 0644);
// Sets the modification time of a file, directory or symbolic link itself.
bool set_site_mtime(const std::string &path, long mtime);

// A real server running as a child process.
class spawned_ftp_server {
  public:
    ~spawned_ftp_server();
    bool ok() const { return pid_ > 0 && port_ > 0; }
    const std::string &why() const { return why_; }
    int port() const { return port_; }
    // "ftp://127.0.0.1:PORT" (or "[::1]"), without a trailing slash.
    std::string base() const;

  protected:
    spawned_ftp_server() = default;
    // Starts argv with stdout and stderr into `out_path`.
    bool spawn(const std::vector<std::string> &argv,
               const std::string &out_path);
    // Waits until the port takes connections; false (with why_) when the
    // server has ended or never listens.
    bool wait_listening(const std::string &out_path);
    void stop();

    pid_t pid_ = -1;
    int port_ = 0;
    bool ipv6_ = false; // It listens on ::1.
    std::string why_;
};

// vsftpd serving `root` to anonymous users whose password is one of
// `passwords`; USER anonymous is answered with 331, or with 230 (and any
// password does) when `no_password` is set. It offers passive data ports
// (EPSV and PASV) only when `passive` is set. Its protocol log gives the
// commands it got.
class vsftpd_server : public spawned_ftp_server {
  public:
    vsftpd_server(const std::string &root,
                  const std::vector<std::string> &passwords,
                  bool no_password = false, bool passive = false);
    ~vsftpd_server();
    // Every command line the server has logged, in order.
    std::vector<std::string> commands() const;

  private:
    temp_dir dir_;
};

// pyftpdlib serving `root` to anonymous users and to "user1" with the
// password "secret", on ::1 when `ipv6` is set.
class pyftpd_server : public spawned_ftp_server {
  public:
    explicit pyftpd_server(const std::string &root, bool ipv6 = false);
    ~pyftpd_server();

  private:
    temp_dir dir_;
};

// The scripted server: one connection at a time. Each connection gets the
// greeting, then every command line goes to the answer function, which
// replies through the session. PORT commands are read by the server
// itself, so that send_data knows where to connect.
class script_ftp_server {
  public:
    struct session {
        int fd = -1;
        int number = 0;      // 1 for the first connection.
        long restart = 0;    // The last REST offset.
        bool closed = false; // The answer closed the connection.
        sockaddr_in data_address{};
        bool have_port = false;
        int passive_fd = -1; // Listening for a passive data connection.
        std::string cwd;     // The last CWD argument.
        std::atomic<bool> *stop = nullptr;

        void send(const std::string &text);
        // Listens on 127.0.0.1 for the client's passive data connection,
        // which send_data then uses; the port, or -1.
        int open_passive();
        // Connects to the PORT address (from the address `from`), or takes
        // the passive connection when there is one, sends the bytes and
        // closes; when `gate` is given, the close waits until
        // it is set.
        void send_data(const std::string &bytes, const char *from = "127.0.0.1",
                       std::atomic<bool> *gate = nullptr);
        void close();
    };
    using answer_fn = std::function<void(session &s, const std::string &verb,
                                         const std::string &arg)>;

    script_ftp_server(std::string greeting, answer_fn answer);
    ~script_ftp_server();
    script_ftp_server(const script_ftp_server &) = delete;
    script_ftp_server &operator=(const script_ftp_server &) = delete;

    int port() const { return port_; }
    std::string base() const;
    // Every command line received, as "N:LINE" with N the connection.
    std::vector<std::string> commands();
    int accepted();

    // The answers of a well-behaved server with `files` (path after the
    // leading "/" → bytes; a path ending in "/" is a listing).
    static void standard_answer(
        session &s, const std::string &verb, const std::string &arg,
        const std::vector<std::pair<std::string, std::string>> &files);

  private:
    void run();

    std::string greeting_;
    answer_fn answer_;
    std::vector<std::string> commands_;
    int accepted_ = 0;
    std::mutex lock_;
    std::atomic<bool> stop_{false};
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};
