// core/af_unix.cpp: the master's listener and a later start's connect.
#include "core/af_unix.h"

#include "core/select.h"
#include "core/zemta.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// Pending connections the listener keeps before the master accepts them.
inline constexpr int INSTANCE_BACKLOG = 100;
// Connect attempts when the master is there but cannot take one more yet.
inline constexpr int CONNECT_TRIES = 3;
inline constexpr int CONNECT_PAUSE_US = 100000;

// The master's listener, -1 when none; the socket's name and the file it
// made, so that shutdown removes its own socket and no other.
static int listen_fd = -1;
static sockaddr_un listen_addr;
static dev_t listen_dev;
static ino_t listen_ino;
static instance_accept_fn accept_fn;

int
instance_directory(char *buf, int size)
{
    const char *xdg = std::getenv("XDG_RUNTIME_DIR");
    int n =
        xdg && *xdg == '/'
            ? std::snprintf(buf, static_cast<std::size_t>(size), "%s/zemta",
                            xdg)
            : std::snprintf(buf, static_cast<std::size_t>(size),
                            "/tmp/zemta-%u", static_cast<unsigned>(geteuid()));
    if (n < 0 || n >= size) {
        report_error("ERROR: instance directory name too long");
        return -1;
    }
    if (mkdir(buf, 0700) < 0 && errno != EEXIST) {
        report_error("ERROR: cannot make %s: %s", buf, std::strerror(errno));
        return -1;
    }
    // lstat: a symlink planted in /tmp by someone else must not lead the
    // socket into a directory of theirs.
    struct stat st;
    if (lstat(buf, &st) < 0) {
        report_error("ERROR: cannot use %s: %s", buf, std::strerror(errno));
        return -1;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0) {
        report_error("ERROR: %s is not a private directory of this user: "
                     "running alone",
                     buf);
        return -1;
    }
    return 0;
}

// The socket's name for base in addr; false (reported) when there is none
// to be had.
static bool
socket_address(int base, sockaddr_un *addr)
{
    char dir[sizeof addr->sun_path];
    if (instance_directory(dir, sizeof dir) < 0)
        return false;
    *addr = {};
    addr->sun_family = AF_UNIX;
    int n = std::snprintf(addr->sun_path, sizeof addr->sun_path, "%s/socket.%d",
                          dir, base);
    if (n < 0 || n >= static_cast<int>(sizeof addr->sun_path)) {
        report_error("ERROR: instance socket name too long");
        return false;
    }
    return true;
}

// Whether the process at the other end of fd runs as this user.
static bool
peer_is_this_user(int fd)
{
    ucred cred = {};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
           len == sizeof cred && cred.uid == geteuid();
}

// Read handler of the listener, installed by start_listening: one peer
// is waiting. A peer of another user, or one the loop could not watch, is
// dropped at once.
static void
instance_accept(void *)
{
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    if (fd >= LOOP_FD_SETSIZE || !peer_is_this_user(fd)) {
        close(fd);
        return;
    }
    accept_fn(fd);
}

// A socket of this user's master for addr: its descriptor; -1 with errno
// when nobody accepts there.
static int
try_connect(const sockaddr_un *addr)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    for (int tries = 1;; tries++) {
        if (connect(fd, reinterpret_cast<const sockaddr *>(addr),
                    sizeof *addr) == 0)
            break;
        int error = errno;
        // A full backlog: the master is busy, not gone.
        if (error == EAGAIN && tries < CONNECT_TRIES) {
            usleep(CONNECT_PAUSE_US);
            continue;
        }
        close(fd);
        errno = error;
        return -1;
    }
    if (fd >= LOOP_FD_SETSIZE) {
        close(fd);
        errno = EMFILE;
        return -1;
    }
    if (!peer_is_this_user(fd)) {
        // Only root could have put it into the private directory.
        close(fd);
        report_error("ERROR: the instance socket belongs to another user: "
                     "running alone");
        errno = EPERM;
        return -1;
    }
    return fd;
}

// Listens on addr; false (reported) when it cannot, and the process then
// runs without sharing.
static bool
start_listening(const sockaddr_un *addr)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        report_error("ERROR: listen failed: %d", errno);
        return false;
    }
    // The directory already keeps others out; the socket itself too.
    mode_t old_mask = umask(077);
    int bound =
        bind(fd, reinterpret_cast<const sockaddr *>(addr), sizeof *addr);
    umask(old_mask);
    struct stat st;
    if (bound < 0 || fd >= LOOP_FD_SETSIZE ||
        listen(fd, INSTANCE_BACKLOG) < 0 || lstat(addr->sun_path, &st) < 0) {
        report_error("ERROR: listen failed: %d", errno);
        if (bound == 0)
            unlink(addr->sun_path);
        close(fd);
        return false;
    }
    listen_fd = fd;
    listen_addr = *addr;
    listen_dev = st.st_dev;
    listen_ino = st.st_ino;
    set_handlers(fd, instance_accept, nullptr, nullptr, nullptr);
    return true;
}

// The lock that makes the decision of one start at a time: a descriptor
// to close afterwards, or -1 when there is no lock to be had (the
// decision is then made without it).
static int
take_lock(const sockaddr_un *addr)
{
    char name[sizeof addr->sun_path + 8];
    std::snprintf(name, sizeof name, "%s.lock", addr->sun_path);
    int fd = open(name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return -1;
    while (flock(fd, LOCK_EX) < 0)
        if (errno != EINTR) {
            close(fd);
            return -1;
        }
    return fd;
}

int
instance_listen_or_connect(int base, instance_accept_fn accept)
{
    sockaddr_un addr;
    if (listen_fd >= 0 || !socket_address(base, &addr))
        return -1;
    int lock = take_lock(&addr);
    int fd = try_connect(&addr);
    if (fd >= 0 || errno == EPERM) {
        if (lock >= 0)
            close(lock);
        return fd;
    }
    // Nobody accepts: a socket still there was left by a master that
    // died. Only a socket is removed, nothing else that has its name.
    struct stat st;
    if (errno == ECONNREFUSED && lstat(addr.sun_path, &st) == 0 &&
        S_ISSOCK(st.st_mode))
        unlink(addr.sun_path);
    accept_fn = accept;
    start_listening(&addr);
    if (lock >= 0)
        close(lock);
    return -1;
}

void
instance_close()
{
    if (listen_fd < 0)
        return;
    set_handlers(listen_fd, nullptr, nullptr, nullptr, nullptr);
    close(listen_fd);
    listen_fd = -1;
    struct stat st;
    if (lstat(listen_addr.sun_path, &st) == 0 && st.st_dev == listen_dev &&
        st.st_ino == listen_ino)
        unlink(listen_addr.sun_path);
}
