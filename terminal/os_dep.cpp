// terminal/os_dep.cpp: the console, the clipboard and the window title on
// a Linux terminal.
#include "terminal/os_dep.h"

#include "core/unicode.h"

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
#include <sys/ioctl.h>
#include <unistd.h>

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

static bool
is_control_byte(unsigned char c)
{
    return c < 32 || (c >= 127 && c < 160);
}

// Copies the title to out without its controls, the blank code 1 made a
// space, into at most `room` bytes (and a NUL); on a UTF-8 console whole
// characters only, the C1 controls among them, and no byte that starts
// none. The bytes written.
static int
clean_title(const unsigned char *title, bool utf8, unsigned char *out, int room)
{
    int n = 0;
    int len = static_cast<int>(std::strlen(as_chars(title)));
    for (int i = 0, used; i < len; i += used) {
        used = 1;
        unsigned char c = title[i] == 1 ? ' ' : title[i];
        if (!utf8 || c < 128) {
            if (is_control_byte(c))
                continue;
            if (n + 1 > room)
                break;
            out[n++] = c;
            continue;
        }
        std::int32_t u = utf8_decode(title + i, len - i, &used);
        if (u < 160)
            continue; // No character, or a C1 control.
        if (n + used > room)
            break;
        std::memcpy(out + n, title + i, static_cast<std::size_t>(used));
        n += used;
    }
    out[n] = 0;
    return n;
}

void
title_sanitize(unsigned char *title, bool utf8)
{
    // The clean text is never longer, and is written behind the reading.
    clean_title(title, utf8, title,
                static_cast<int>(std::strlen(as_chars(title))));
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
console_title_set(const unsigned char *title, bool utf8)
{
    if (!title)
        return;
    // Sanitise first, then cut: removed bytes must not use up the length.
    unsigned char out[TITLE_MAX + 8];
    std::memcpy(out, "\033]2;", 4);
    int n = clean_title(title, utf8, out + 4, TITLE_MAX);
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
