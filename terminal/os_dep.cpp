// terminal/os_dep.cpp: the console, commands, the clipboard and the window
// title on a Linux terminal.
#include "terminal/os_dep.h"

#include "terminal/terminal.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

int
console_output_fd()
{
    return 1;
}

int
console_input_fd()
{
    return 0;
}

int
console_control_fd()
{
    return 0;
}

// A size from the environment: a plain decimal number in the range a
// terminal may have, else 0.
static int
size_from_environment(const char *name)
{
    const char *text = std::getenv(name);
    if (!text || !*text)
        return 0;
    char *end;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno || *end || v < 1 || v > TERM_SIZE_MAX)
        return 0;
    return static_cast<int>(v);
}

int
console_size(int fd, int *columns, int *rows)
{
    if (!columns || !rows)
        return -1;
    winsize ws = {};
    if (ioctl(fd, TIOCGWINSZ, &ws) < 0)
        ws = {};
    *columns = ws.ws_col;
    *rows = ws.ws_row;
    if (*columns == 0)
        *columns = size_from_environment("COLUMNS");
    if (*columns == 0)
        *columns = 80;
    if (*rows == 0)
        *rows = size_from_environment("LINES");
    if (*rows == 0)
        *rows = 24;
    return 0;
}

int
console_resize(int, int)
{
    return -1;
}

// The self-pipe of SIGWINCH: the signal's critical function writes a byte,
// the loop reads it.
static int winch_pipe[2] = {-1, -1};
static handler_fn winch_fn;
static void *winch_data;

// Critical function of SIGWINCH: runs inside the signal delivery, so it
// only writes; a full pipe already holds a pending notice.
static void
winch_caught(void *)
{
    char byte = 0;
    [[maybe_unused]] ssize_t n = write(winch_pipe[1], &byte, 1);
}

// Read handler of the self-pipe, installed by watch_console_size. Several
// signals before this turn count as one change.
static void
winch_ready(void *)
{
    char buf[64];
    while (read(winch_pipe[0], buf, sizeof buf) > 0) {
    }
    if (winch_fn)
        winch_fn(winch_data);
}

int
set_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return -1;
    return 0;
}

void
watch_console_size(int, handler_fn fn, void *data)
{
    if (winch_pipe[0] < 0) {
        if (make_pipe(winch_pipe) < 0)
            return;
        if (set_nonblocking(winch_pipe[0]) < 0 ||
            set_nonblocking(winch_pipe[1]) < 0) {
            close(winch_pipe[0]);
            close(winch_pipe[1]);
            winch_pipe[0] = winch_pipe[1] = -1;
            return;
        }
    }
    winch_fn = fn;
    winch_data = data;
    set_handlers(winch_pipe[0], winch_ready, nullptr, nullptr, nullptr);
    signal_install(SIGWINCH, winch_caught, nullptr, true);
}

void
unwatch_console_size(int)
{
    winch_fn = nullptr;
    winch_data = nullptr;
    if (winch_pipe[0] < 0)
        return;
    signal_install(SIGWINCH, nullptr, nullptr, false);
    set_handlers(winch_pipe[0], nullptr, nullptr, nullptr, nullptr);
}

mouse_reader *
mouse_watch_start(int, mouse_event_fn, void *)
{
    return nullptr;
}

void
mouse_watch_stop(mouse_reader *)
{
}

void
draw_begin()
{
}

void
draw_end()
{
}

// What a new process gets: the program, its arguments, the descriptors
// to put at 0, 1 and 2 (-1 keeps the one inherited), and whether it gets a
// process group of its own (so that it can be killed with its children).
// The stack is where the command's process starts.
struct process_start {
    const char *path;
    char *const *argv;
    int fds[3];
    bool own_group;
    char *command_stack;
};

// The command's own process: descriptors in place, then the program.
[[gnu::no_sanitize_address]] static int
command_main(void *arg)
{
    auto *s = static_cast<process_start *>(arg);
    for (int i = 0; i < 3; i++)
        if (s->fds[i] >= 0 && s->fds[i] != i && dup2(s->fds[i], i) < 0)
            _exit(127);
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

// Starts the keeper of a command: like fork, but with no exit signal, so
// that only wait_process collects it. The keeper's pid, or -1.
static pid_t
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

// Waits for a keeper: the command's exit status, 128 plus the number of the
// signal that ended it, or -1.
static int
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

static bool
is_control_byte(unsigned char c)
{
    return c < 32 || (c >= 127 && c < 160);
}

void
title_sanitize(unsigned char *title)
{
    unsigned char *out = title;
    for (unsigned char *p = title; *p; p++) {
        unsigned char c = *p == 1 ? ' ' : *p;
        if (!is_control_byte(c))
            *out++ = c;
    }
    *out = 0;
}

// Writes a short control string to the console, whole.
static void
console_send(const void *bytes, int n)
{
    draw_begin();
    write_all(console_output_fd(), bytes, n);
    draw_end();
}

void
console_title_save()
{
    console_send("\033[22;0t", 7);
}

void
console_title_restore()
{
    console_send("\033[23;0t", 7);
}

inline constexpr int TITLE_MAX = 59;

void
console_title_set(const unsigned char *title)
{
    if (!title)
        return;
    unsigned char clean[TITLE_MAX + 1];
    // Sanitise first, then cut: removed bytes must not use up the length.
    int n = 0;
    for (const unsigned char *p = title; *p && n < TITLE_MAX; p++) {
        unsigned char c = *p == 1 ? ' ' : *p;
        if (!is_control_byte(c))
            clean[n++] = c;
    }
    clean[n] = 0;
    unsigned char out[TITLE_MAX + 8];
    std::memcpy(out, "\033]2;", 4);
    std::memcpy(out + 4, clean, static_cast<std::size_t>(n));
    out[4 + n] = 7;
    console_send(out, n + 5);
}

// The in-process clipboard; nullptr while nothing was copied.
static unsigned char *clipboard_text;

static void
clipboard_store(const unsigned char *text, int len)
{
    unsigned char *copy = mem_dup(text, len);
    if (!copy)
        return;
    if (clipboard_text)
        mem_free(clipboard_text);
    clipboard_text = copy;
}

// Appends text as base64 to a growable string.
static void
add_base64(unsigned char **s, int *len, const unsigned char *text, int n)
{
    static constexpr char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < n; i += 3) {
        unsigned v = static_cast<unsigned>(text[i]) << 16;
        if (i + 1 < n)
            v |= static_cast<unsigned>(text[i + 1]) << 8;
        if (i + 2 < n)
            v |= text[i + 2];
        char quad[4] = {digits[v >> 18 & 63], digits[v >> 12 & 63],
                        i + 1 < n ? digits[v >> 6 & 63] : '=',
                        i + 2 < n ? digits[v & 63] : '='};
        str_add_bytes(s, len, quad, 4);
    }
}

void
clipboard_write(const unsigned char *text)
{
    if (!text)
        return;
    int n = static_cast<int>(std::strlen(as_chars(text)));
    clipboard_store(text, n);
    int len;
    unsigned char *s = str_new(&len);
    if (!s)
        return;
    str_add(&s, &len, "\033]52;c;");
    add_base64(&s, &len, text, n);
    str_add_char(&s, &len, 7);
    console_send(s, len);
    mem_free(s);
}

// The first file named `name` in PATH that may be executed, into buf.
static bool
find_in_path(const char *name, char *buf, std::size_t size)
{
    const char *path = std::getenv("PATH");
    if (!path)
        return false;
    while (*path) {
        const char *end = std::strchr(path, ':');
        std::size_t dir =
            end ? static_cast<std::size_t>(end - path) : std::strlen(path);
        if (dir && dir + 1 + std::strlen(name) < size) {
            std::memcpy(buf, path, dir);
            buf[dir] = '/';
            std::strcpy(buf + dir + 1, name);
            if (access(buf, X_OK) == 0)
                return true;
        }
        path += dir;
        if (*path == ':')
            path++;
    }
    return false;
}

inline constexpr int CLIPBOARD_READ_MAX = 1 << 20;
inline constexpr int CLIPBOARD_WAIT_MS = 2000;

// Runs a clipboard program and collects what it prints: a new string, or
// nullptr when it fails or does not answer in time. A hung clipboard owner
// must not stop the program for long.
static unsigned char *
run_clipboard_program(const char *path, char *const argv[])
{
    int out[2];
    if (make_pipe(out) < 0)
        return nullptr;
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    process_start start = {.path = path,
                           .argv = argv,
                           .fds = {null_fd, out[1], null_fd},
                           .own_group = true,
                           .command_stack = nullptr};
    pid_t pid = start_process(&start);
    close(out[1]);
    if (null_fd >= 0)
        close(null_fd);
    if (pid < 0) {
        close(out[0]);
        return nullptr;
    }
    int len;
    unsigned char *s = str_new(&len);
    bool complete = false;
    int started = get_time_ms();
    while (s && len <= CLIPBOARD_READ_MAX) {
        int left = CLIPBOARD_WAIT_MS - ms_between(get_time_ms(), started);
        if (left <= 0)
            break;
        pollfd p = {.fd = out[0], .events = POLLIN, .revents = 0};
        int r = poll(&p, 1, left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        unsigned char buf[4096];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            complete = n == 0;
            break;
        }
        str_add_bytes(&s, &len, buf, static_cast<int>(n));
    }
    close(out[0]);
    if (!complete)
        kill(-pid, SIGKILL); // The keeper and the program it waits for.
    int status = wait_process(pid);
    if (s && (!complete || status != 0)) {
        mem_free(s);
        s = nullptr;
    }
    return s;
}

// The system clipboard through wl-paste or xclip, when the session has a
// display and the program is installed; nullptr otherwise.
static unsigned char *
read_system_clipboard()
{
    char path[PATH_MAX];
    const char *wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland && *wayland && find_in_path("wl-paste", path, sizeof path)) {
        char *argv[] = {const_cast<char *>("wl-paste"),
                        const_cast<char *>("-n"), nullptr};
        if (unsigned char *s = run_clipboard_program(path, argv))
            return s;
    }
    const char *x = std::getenv("DISPLAY");
    if (x && *x && find_in_path("xclip", path, sizeof path)) {
        char *argv[] = {const_cast<char *>("xclip"), const_cast<char *>("-o"),
                        const_cast<char *>("-selection"),
                        const_cast<char *>("clipboard"), nullptr};
        return run_clipboard_program(path, argv);
    }
    return nullptr;
}

unsigned char *
clipboard_read()
{
    if (unsigned char *s = read_system_clipboard()) {
        clipboard_store(s, static_cast<int>(std::strlen(as_chars(s))));
        return s;
    }
    return clipboard_text ? str_dup(clipboard_text) : nullptr;
}

static bool
is_set(const char *name)
{
    const char *v = std::getenv(name);
    return v && *v;
}

int
detect_environment()
{
    int env = 0;
    if (is_set("DISPLAY") || is_set("WAYLAND_DISPLAY") || is_set("WINDOWID"))
        env |= ENV_XWIN;
    if (is_set("STY"))
        env |= ENV_SCREEN;
    if (is_set("TMUX"))
        env |= ENV_TMUX;
    if (is_set("TWDISPLAY"))
        env |= ENV_TWIN;
    return env;
}

// One row of the table of new-window commands.
struct window_program {
    int needs = 0;
    const char *prefix_variable = nullptr; // Overrides the prefix when set.
    const char *prefix = nullptr;
};

// Runs "prefix program parameters" on the terminal's side.
static void
open_with_prefix(terminal *term, const window_program &row, const char *program,
                 const char *parameters)
{
    const char *prefix = row.prefix;
    if (row.prefix_variable && is_set(row.prefix_variable))
        prefix = std::getenv(row.prefix_variable);
    int len;
    unsigned char *command = str_new(&len);
    if (!command)
        return;
    str_add(&command, &len, prefix);
    str_add_char(&command, &len, ' ');
    str_add(&command, &len, program);
    str_add_char(&command, &len, ' ');
    str_add(&command, &len, parameters);
    term_exec(term, command, nullptr);
    mem_free(command);
}

// Rows in the order the menu offers them; the functions below index it.
static constexpr window_program window_programs[] = {
    {.needs = ENV_XWIN, .prefix_variable = "ZEMTA_XTERM", .prefix = "xterm -e"},
    {.needs = ENV_TWIN,
     .prefix_variable = "ZEMTA_TWTERM",
     .prefix = "twterm -e"},
    {.needs = ENV_SCREEN, .prefix = "screen"},
    {.needs = ENV_TMUX, .prefix = "tmux new-window"},
};

template <int row>
static void
open_window(terminal *term, const char *program, const char *parameters)
{
    open_with_prefix(term, window_programs[row], program, parameters);
}

static constexpr new_window_way new_window_ways[] = {
    {.text = ui_ref(T_XTERM),
     .hot_key = ui_ref(T_HOTKEY_367),
     .open = open_window<0>},
    {.text = ui_ref(T_TWTERM),
     .hot_key = ui_ref(T_HOTKEY_368),
     .open = open_window<1>},
    {.text = ui_ref(T_SCREEN),
     .hot_key = ui_ref(T_HOTKEY_369),
     .open = open_window<2>},
    // tmux has no numbered UI text; its name needs no translation.
    {.text = plain_ref("Tmux"),
     .hot_key = plain_ref("M"),
     .open = open_window<3>},
};
static_assert(std::size(new_window_ways) == std::size(window_programs));

const new_window_way **
list_new_window_ways(int environment)
{
    constexpr std::size_t rows = std::size(window_programs);
    int count = 0;
    for (const window_program &row : window_programs)
        if ((environment & row.needs) == row.needs)
            count++;
    if (!count)
        return nullptr;
    auto **list = static_cast<const new_window_way **>(mem_alloc(
        (static_cast<std::size_t>(count) + 1) * sizeof(new_window_way *)));
    if (!list)
        return nullptr;
    int n = 0;
    for (std::size_t i = 0; i < rows; i++)
        if ((environment & window_programs[i].needs) ==
            window_programs[i].needs)
            list[n++] = &new_window_ways[i];
    list[n] = nullptr;
    return list;
}

int
make_pipe(int fds[2])
{
    return pipe2(fds, O_CLOEXEC) < 0 ? -1 : 0;
}

void
set_binary(int)
{
}

void
make_raw_mode(termios *mode)
{
    mode->c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP |
                                            INLCR | IGNCR | ICRNL | IXON);
    mode->c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
    mode->c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    mode->c_cflag |= CS8;
    mode->c_cc[VMIN] = 1;
    mode->c_cc[VTIME] = 0;
}

void
platform_release()
{
    unwatch_console_size(console_control_fd());
    if (winch_pipe[0] >= 0) {
        close(winch_pipe[0]);
        close(winch_pipe[1]);
        winch_pipe[0] = winch_pipe[1] = -1;
    }
    if (clipboard_text) {
        mem_free(clipboard_text);
        clipboard_text = nullptr;
    }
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
