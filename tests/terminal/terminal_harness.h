// tests/terminal/terminal_harness.h: a terminal between two pipes.
//
// The test writes event records into the terminal's input pipe and lets
// the terminal read them at once (no event loop); everything the terminal
// writes (screen bytes, commands) is collected from its output pipe. A
// terminal that destroys itself takes its descriptors with it; `alive`
// tells whether it still exists. What the master's own console writes to
// descriptor 1 is caught with capture_stdout.
#pragma once

#include "core/select.h"
#include "terminal/terminal.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

// Everything `f` writes to descriptor 1.
inline std::string
capture_stdout(const std::function<void()> &f)
{
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    fflush(stdout);
    int saved = dup(1);
    dup2(p[1], 1);
    close(p[1]);
    f();
    dup2(saved, 1);
    close(saved);
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        s.append(buf, static_cast<std::size_t>(n));
    close(p[0]);
    return s;
}

inline std::string
wire_event(int kind, int x, int y, int b = 0)
{
    event_wire w = {kind, x, y, b};
    return std::string(reinterpret_cast<const char *>(&w), sizeof w);
}

inline void
append_int32(std::string &s, std::int32_t v)
{
    s.append(reinterpret_cast<const char *>(&v), sizeof v);
}

// The initial event with its block, as the console side sends it.
inline std::string
init_stream(int w, int h, const std::string &term_name = "xterm",
            const std::string &cwd = "/home/user", int env = 0,
            const std::string &data = "",
            std::optional<std::int32_t> announced = std::nullopt)
{
    std::string s = wire_event(EVENT_INIT, w, h);
    std::string name = term_name.substr(0, TERM_NAME_SIZE);
    name.resize(TERM_NAME_SIZE, '\0');
    std::string dir = cwd.substr(0, TERM_CWD_SIZE);
    dir.resize(TERM_CWD_SIZE, '\0');
    s += name;
    s += dir;
    append_int32(s, env);
    append_int32(s, announced.value_or(static_cast<std::int32_t>(data.size())));
    s += data;
    return s;
}

// Bytes with ESC as \e, backslash doubled, other control and high bytes as
// \xNN, and a line break before every cursor move so that a golden file
// reads line by line.
inline std::string
escape_bytes(const std::string &bytes)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i++) {
        auto c = static_cast<unsigned char>(bytes[i]);
        if (c == 27) {
            std::size_t j = i + 1;
            if (j < bytes.size() && bytes[j] == '[') {
                j++;
                while (j < bytes.size() &&
                       (std::isdigit(static_cast<unsigned char>(bytes[j])) ||
                        bytes[j] == ';'))
                    j++;
                if (j < bytes.size() && bytes[j] == 'H' && !out.empty() &&
                    out.back() != '\n')
                    out += '\n';
            }
            out += "\\e";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 32 || c >= 127) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

class terminal_pipes {
  public:
    terminal *term = nullptr;
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};

    bool open(window_handler_fn root)
    {
        std::signal(SIGPIPE, SIG_IGN);
        if (pipe(in) < 0 || pipe(out) < 0)
            return false;
        fcntl(in[0], F_SETFL, O_NONBLOCK);
        fcntl(out[0], F_SETFL, O_NONBLOCK);
        term = term_init(in[0], out[1], root);
        if (!term) {
            // The terminal never took its ends.
            ::close(in[0]);
            ::close(out[1]);
        }
        return term != nullptr;
    }

    // Whether the terminal still reads its input: term_destroy removes
    // the handler before it closes the descriptor.
    bool alive() const
    {
        return term && get_handler(in[0], HANDLER_READ) ==
                           reinterpret_cast<void *>(term_read_input);
    }

    // Writes the bytes in pieces of at most `piece` bytes and after each
    // piece lets the terminal read everything that is there.
    void send(const std::string &bytes, std::size_t piece = 4096)
    {
        for (std::size_t at = 0; at < bytes.size() && alive(); at += piece) {
            std::size_t n = std::min(piece, bytes.size() - at);
            ASSERT_EQ(write(in[1], bytes.data() + at, n),
                      static_cast<ssize_t>(n));
            pump();
        }
    }

    void pump()
    {
        int pending = 0;
        while (alive() && ioctl(in[0], FIONREAD, &pending) == 0 && pending > 0)
            term_read_input(term);
    }

    std::string take_output()
    {
        std::string s;
        char buf[4096];
        if (out[0] < 0)
            return s;
        for (;;) {
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;
            s.append(buf, static_cast<std::size_t>(n));
        }
        return s;
    }

    // Destroys the terminal if it is still there and closes the test's
    // ends; what the terminal wrote last can still be taken before.
    void close()
    {
        if (alive())
            term_destroy(term);
        term = nullptr;
        loop_terminate = false;
        for (int *fd : {&in[1], &out[0]})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
    }

    ~terminal_pipes() { close(); }
};
