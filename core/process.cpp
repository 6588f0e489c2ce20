// core/process.cpp: threads, commands and descriptors on Linux.
#include "core/process.h"

#include "core/zemta.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

// Descriptors closed one by one where the kernel cannot close a range.
inline constexpr int FALLBACK_CLOSE_MAX = 1 << 20;

int
make_pipe(int fds[2])
{
    return pipe2(fds, O_CLOEXEC) < 0 ? -1 : 0;
}

void
set_binary(int)
{
}

int
set_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return -1;
    return 0;
}

// Puts the command's descriptors at 0, 1 and 2 and closes every other
// one. The keeper never execs, so close-on-exec does not reach it: it
// would keep the listening socket, the sockets of other terminals and
// every pipe of the program open for as long as the command runs, and
// the next start would connect to a master that died. A worker thread may
// open a descriptor at any moment, so no list of ours could say which to
// close. False when a descriptor cannot be put in place.
[[gnu::no_sanitize_address]] static bool
keep_only_command_descriptors(const process_start *s)
{
    // Moved above 2 first, so that putting one in place cannot overwrite
    // another that is still to be placed.
    int moved[3];
    for (int i = 0; i < 3; i++) {
        moved[i] = -1;
        if (s->fds[i] >= 0 && s->fds[i] != i &&
            (moved[i] = fcntl(s->fds[i], F_DUPFD, 3)) < 0)
            return false;
    }
    for (int i = 0; i < 3; i++)
        if (moved[i] >= 0 && dup2(moved[i], i) < 0)
            return false;
    if (close_range(3, ~0U, 0) == 0)
        return true;
    // A kernel without close_range: every descriptor the limit allows.
    rlimit limit;
    int top = getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
                      limit.rlim_cur < static_cast<rlim_t>(FALLBACK_CLOSE_MAX)
                  ? static_cast<int>(limit.rlim_cur)
                  : FALLBACK_CLOSE_MAX;
    for (int fd = 3; fd < top; fd++)
        close(fd);
    return true;
}

// The command's own process: the keeper has put the descriptors in place.
[[gnu::no_sanitize_address]] static int
command_main(void *arg)
{
    auto *s = static_cast<process_start *>(arg);
    execve(s->path, s->argv, environ);
    _exit(127);
}

// The keeper of a command: a copy of this process made by start_process
// that starts the command, waits for it and ends with its status. A
// command's own process signals SIGCHLD when it ends (an exec makes every
// process do that), and the program's reaper collects every such child;
// the keeper never execs, so it stays out of the reaper's reach and keeps
// the status for wait_process. Both run only calls that are safe after a
// fork, and make their processes with clone, which runs no fork handlers.
[[gnu::no_sanitize_address]] static int
keeper_main(void *arg)
{
    auto *s = static_cast<process_start *>(arg);
    // The command sees the signals a command started from a shell sees,
    // not the program's handlers, ignores and blocks.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++)
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (s->own_group)
        setpgid(0, 0);
    if (!keep_only_command_descriptors(s))
        _exit(127);

    pid_t pid = clone(command_main, s->command_stack, SIGCHLD, s);
    if (pid < 0)
        _exit(127);
    // Like system(): the user's interrupt is for the command.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, nullptr);
    sigaction(SIGQUIT, &ignore, nullptr);
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            _exit(127);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

inline constexpr std::size_t PROCESS_STACK = 64 * 1024;

pid_t
start_process(process_start *start)
{
    // One mapping, two stacks: the keeper's and, in the keeper's copy of
    // the memory, the command's.
    void *stacks = mmap(nullptr, 2 * PROCESS_STACK, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stacks == MAP_FAILED)
        return -1;
    char *base = static_cast<char *>(stacks);
    start->command_stack = base + PROCESS_STACK;
    // No CLONE_VM: the keeper runs on its own copy of the mapping.
    pid_t pid = clone(keeper_main, base + 2 * PROCESS_STACK, 0, start);
    munmap(stacks, 2 * PROCESS_STACK);
    return pid;
}

int
wait_process(pid_t pid)
{
    int status;
    while (waitpid(pid, &status, __WCLONE) < 0)
        if (errno != EINTR)
            return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

int
exe(const char *command)
{
    char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                    const_cast<char *>(command), nullptr};
    process_start start = {.path = "/bin/sh",
                           .argv = argv,
                           .fds = {-1, -1, -1},
                           .own_group = false,
                           .command_stack = nullptr};
    pid_t pid = start_process(&start);
    if (pid < 0)
        return -1;
    return wait_process(pid);
}

// What a worker thread gets: the function, the pipe's write end and its
// own copy of the data, from the system allocator because the thread may
// not use the program's.
struct worker_block {
    worker_fn fn;
    int fd;
    void *copy;
};

static void *
worker_main(void *arg)
{
    auto *w = static_cast<worker_block *>(arg);
    w->fn(w->copy, w->fd);
    char byte = 0;
    [[maybe_unused]] ssize_t n = write(w->fd, &byte, 1);
    close(w->fd);
    std::free(w->copy); // check-source: allow
    std::free(w);       // check-source: allow
    return nullptr;
}

// Sanitizers make every frame larger; the stack of a worker grows with them.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t WORKER_STACK = 256 * 1024;
#else
inline constexpr std::size_t WORKER_STACK = 64 * 1024;
#endif

int
spawn_worker(worker_fn fn, const void *data, int len)
{
    if (len < 0)
        return -1;
    int fds[2];
    if (make_pipe(fds) < 0)
        return -1;
    if (set_nonblocking(fds[0]) < 0 || set_nonblocking(fds[1]) < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    auto *w = static_cast<worker_block *>(
        std::malloc(sizeof(worker_block))); // check-source: allow
    void *copy =
        std::malloc(static_cast<std::size_t>(len) + 1); // check-source: allow
    if (!w || !copy) {
        std::free(w);    // check-source: allow
        std::free(copy); // check-source: allow
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (len)
        std::memcpy(copy, data, static_cast<std::size_t>(len));
    *w = {fn, fds[1], copy};

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    std::size_t stack = WORKER_STACK;
    if (stack < static_cast<std::size_t>(PTHREAD_STACK_MIN))
        stack = PTHREAD_STACK_MIN;
    pthread_attr_setstacksize(&attr, stack);
    // The thread starts with every signal blocked, so that the signals of
    // the loop always interrupt the loop's own wait.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    int err = pthread_create(&thread, &attr, worker_main, w);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (err) {
        std::free(copy); // check-source: allow
        std::free(w);    // check-source: allow
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    return fds[0];
}

static bool
is_shell_safe(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '@' || c == '+' || c == '-' ||
           c == '.' || c == '_';
}

void
shell_sanitize(unsigned char *text)
{
    for (unsigned char *p = text; *p; p++)
        if (!is_shell_safe(*p))
            *p = '_';
    // A program would take a leading dash as the start of an option.
    if (*text == '-')
        *text = '_';
}

unsigned char *
current_directory()
{
    for (std::size_t size = 128; size <= 65536; size += 128) {
        auto *buf = static_cast<char *>(mem_alloc(size));
        if (!buf)
            return nullptr;
        if (getcwd(buf, size))
            return reinterpret_cast<unsigned char *>(buf);
        mem_free(buf);
        if (errno != ERANGE)
            return nullptr;
    }
    return nullptr;
}

unsigned char *
executable_path()
{
    for (std::size_t size = 256; size <= 65536; size *= 2) {
        auto *buf = static_cast<char *>(mem_alloc(size));
        if (!buf)
            return nullptr;
        ssize_t n = readlink("/proc/self/exe", buf, size);
        // A name that fills the buffer may have been cut: try a larger one.
        if (n > 0 && static_cast<std::size_t>(n) < size) {
            buf[n] = 0;
            return reinterpret_cast<unsigned char *>(buf);
        }
        mem_free(buf);
        if (n < 0)
            return nullptr;
    }
    return nullptr;
}
