// tests/terminal/kbd_harness.h: readable names for decoded events, and a
// run of the decoder over a byte string as the input side runs it.
#pragma once

#include "terminal/kbd.h"

#include <cstdio>
#include <string>
#include <vector>

// "Ctrl-Right", "Alt-x", "U+00E9", "mouse 4,2 left down", "wheel up 2,3",
// "size?": the keystroke syntax of the bindings where it has a name.
inline std::string
key_text(int key)
{
    struct {
        int key;
        const char *name;
    } static const names[] = {
        {KEY_ENTER, "Enter"},
        {KEY_BS, "Backspace"},
        {KEY_TAB, "Tab"},
        {KEY_ESC, "Escape"},
        {KEY_LEFT, "Left"},
        {KEY_RIGHT, "Right"},
        {KEY_UP, "Up"},
        {KEY_DOWN, "Down"},
        {KEY_INS, "Insert"},
        {KEY_DEL, "Delete"},
        {KEY_HOME, "Home"},
        {KEY_END, "End"},
        {KEY_PAGE_UP, "PageUp"},
        {KEY_PAGE_DOWN, "PageDown"},
        {KEY_CTRL_C, "Interrupt"},
        {' ', "Space"},
    };
    for (const auto &n : names)
        if (n.key == key)
            return n.name;
    char buf[32];
    if (key >= KEY_F1 && key <= KEY_F12)
        std::snprintf(buf, sizeof buf, "F%d", key - KEY_F1 + 1);
    else if (key >= KEY_UNICODE)
        std::snprintf(buf, sizeof buf, "U+%04X", key - KEY_UNICODE);
    else if (key > 32 && key < 127)
        std::snprintf(buf, sizeof buf, "%c", key);
    else
        std::snprintf(buf, sizeof buf, "0x%X", key);
    return buf;
}

inline std::string
event_text(const event_wire &ev)
{
    switch (ev.kind) {
    case EVENT_KEY: {
        std::string s;
        if (ev.y & KEY_MOD_CTRL)
            s += "Ctrl-";
        if (ev.y & KEY_MOD_ALT)
            s += "Alt-";
        if (ev.y & ~(KEY_MOD_CTRL | KEY_MOD_ALT))
            s += "?-";
        return s + key_text(ev.x);
    }
    case EVENT_MOUSE: {
        static const char *const buttons[] = {"left", "middle", "right", "?"};
        static const char *const actions[] = {"down", "up", "drag", "wheel"};
        int action = (ev.b & MOUSE_ACTION_MASK) >> 2;
        int button = ev.b & MOUSE_BUTTON_MASK;
        std::string where = std::to_string(ev.x) + "," + std::to_string(ev.y);
        if (ev.b & ~(MOUSE_ACTION_MASK | MOUSE_BUTTON_MASK))
            return "mouse ?";
        if ((ev.b & MOUSE_ACTION_MASK) == MOUSE_WHEEL)
            return std::string("wheel ") +
                   (button == 0   ? "up"
                    : button == 1 ? "down"
                                  : "?") +
                   " " + where;
        return "mouse " + where + " " + buttons[button] + " " + actions[action];
    }
    case EVENT_RESIZE:
        return "resize " + std::to_string(ev.x) + "x" + std::to_string(ev.y);
    default:
        return "event " + std::to_string(ev.kind);
    }
}

// Decodes the bytes arriving in pieces of `piece` bytes (0: all at once)
// with no pause between them, then lets the escape timer run out as often
// as bytes are left, as the input side does. What it gave, in order.
inline std::vector<std::string>
decode_all(const std::string &bytes, std::size_t piece = 0, bool utf8 = true,
           int columns = 80, int rows = 25)
{
    key_decoder d;
    decoder_init(&d, utf8, columns, rows);
    std::vector<std::string> out;
    std::string buf;
    auto take = [&](const key_result &r) {
        if (r.used <= 0 || r.used > static_cast<int>(buf.size())) {
            out.push_back("bad length " + std::to_string(r.used));
            buf.clear();
            return;
        }
        if (r.what == DECODED_EVENT)
            out.push_back(event_text(r.ev));
        else if (r.what == DECODED_SIZE_QUERY)
            out.push_back("size?");
        buf.erase(0, static_cast<std::size_t>(r.used));
    };
    auto run = [&] {
        while (!buf.empty()) {
            key_result r = decode_key(
                &d, reinterpret_cast<const unsigned char *>(buf.data()),
                static_cast<int>(buf.size()));
            if (!r.used) {
                if (buf.size() < static_cast<std::size_t>(KEY_BUF_SIZE))
                    return;
                r = decode_key_timeout(
                    &d, reinterpret_cast<const unsigned char *>(buf.data()),
                    static_cast<int>(buf.size()));
            }
            take(r);
        }
    };
    if (piece == 0)
        piece = bytes.size() ? bytes.size() : 1;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        // The buffer holds at most KEY_BUF_SIZE bytes: the rest is read
        // once there is room.
        std::string next = bytes.substr(at, piece);
        while (!next.empty()) {
            std::size_t room = KEY_BUF_SIZE - buf.size();
            buf += next.substr(0, room);
            next.erase(0, room);
            run();
        }
    }
    while (!buf.empty()) {
        take(decode_key_timeout(
            &d, reinterpret_cast<const unsigned char *>(buf.data()),
            static_cast<int>(buf.size())));
        run();
    }
    return out;
}

// What the input side sends to the console when it takes it and when it
// gives it back (with the xterm mouse).
inline const std::string console_start =
    "\0337\033[?1049h\033)0\033[?1000h\033[?1002h\033[?1006h";
inline const std::string console_end =
    "\033[?1006l\033[?1002l\033[?1000l\033[2J\033[?1049l\0338\r \b";
