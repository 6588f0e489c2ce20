// The decoder: what xterm and VTE, the Linux console, tmux and screen send
// for each key (from their terminfo entries and from what they were seen
// to send), mouse reports in both encodings, UTF-8, unknown and broken
// sequences. Every row is also decoded with its bytes arriving one at a
// time, which must give the same events.
#include "kbd_harness.h"
#include "support/leak_check.h"

#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

struct decode_case {
    const char *what;
    std::string bytes;
    std::vector<std::string> events;
    // Escape twice is the Escape key at once, without waiting for the
    // timer; a sequence that starts with the second ESC must then arrive
    // with it.
    bool whole_only = false;
};

using decode_test = leak_checked;

void
check_rows(const std::vector<decode_case> &rows, bool utf8 = true)
{
    for (const decode_case &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(decode_all(row.bytes, 0, utf8), row.events);
        if (!row.whole_only) {
            EXPECT_EQ(decode_all(row.bytes, 1, utf8), row.events)
                << "byte by byte";
        }
    }
}

} // namespace

TEST_F(decode_test, xterm_and_vte)
{
    check_rows({
        // Cursor keys in both modes (kcuu1 and the normal mode).
        {"kcuu1", "\033OA", {"Up"}},
        {"kcud1", "\033OB", {"Down"}},
        {"kcuf1", "\033OC", {"Right"}},
        {"kcub1", "\033OD", {"Left"}},
        {"normal up", "\033[A", {"Up"}},
        {"normal left", "\033[D", {"Left"}},
        {"khome", "\033OH", {"Home"}},
        {"kend", "\033OF", {"End"}},
        {"normal home", "\033[H", {"Home"}},
        {"normal end", "\033[F", {"End"}},
        {"kich1", "\033[2~", {"Insert"}},
        {"kdch1", "\033[3~", {"Delete"}},
        {"kpp", "\033[5~", {"PageUp"}},
        {"knp", "\033[6~", {"PageDown"}},
        {"kcbt", "\033[Z", {"Tab"}},
        {"kent", "\033OM", {"Enter"}},
        {"kbs", "\177", {"Backspace"}},
        {"Ctrl-Backspace", "\b", {"Backspace"}},
        // F1-F12.
        {"kf1", "\033OP", {"F1"}},
        {"kf2", "\033OQ", {"F2"}},
        {"kf3", "\033OR", {"F3"}},
        {"kf4", "\033OS", {"F4"}},
        {"kf5", "\033[15~", {"F5"}},
        {"kf6", "\033[17~", {"F6"}},
        {"kf7", "\033[18~", {"F7"}},
        {"kf8", "\033[19~", {"F8"}},
        {"kf9", "\033[20~", {"F9"}},
        {"kf10", "\033[21~", {"F10"}},
        {"kf11", "\033[23~", {"F11"}},
        {"kf12", "\033[24~", {"F12"}},
        // The modifier parameter: Shift is dropped, Meta counts as Alt.
        {"Ctrl-Right", "\033[1;5C", {"Ctrl-Right"}},
        {"Alt-Left", "\033[1;3D", {"Alt-Left"}},
        {"kLFT: Shift-Left", "\033[1;2D", {"Left"}},
        {"Ctrl-Alt-Home", "\033[1;7H", {"Ctrl-Alt-Home"}},
        {"Meta-Right", "\033[1;9C", {"Alt-Right"}},
        {"Alt-Delete", "\033[3;3~", {"Alt-Delete"}},
        {"Ctrl-PageUp", "\033[5;5~", {"Ctrl-PageUp"}},
        {"kf25: Ctrl-F1", "\033[1;5P", {"Ctrl-F1"}},
        {"kf15: Shift-F3", "\033[1;2R", {"F3"}},
        {"kf51: Alt-F3", "\033[1;3R", {"Alt-F3"}},
        {"kf53: Alt-F5", "\033[15;3~", {"Alt-F5"}},
        {"kf36: Ctrl-F12", "\033[24;5~", {"Ctrl-F12"}},
        // Alt sends ESC before the key.
        {"Alt-x", "\033x", {"Alt-x"}},
        {"Alt-X", "\033X", {"Alt-X"}},
        {"Alt-Backspace", "\033\177", {"Alt-Backspace"}},
        {"Alt-Enter", "\033\r", {"Alt-Enter"}},
        {"Ctrl-Alt-a", "\033\001", {"Ctrl-Alt-A"}},
        // Control characters.
        {"Ctrl-A", "\001", {"Ctrl-A"}},
        {"Ctrl-J", "\n", {"Ctrl-Enter"}},
        {"Enter", "\r", {"Enter"}},
        {"Tab", "\t", {"Tab"}},
        {"Ctrl-Space", "\0"s, {"Ctrl-Space"}},
        {"Ctrl-]", "\035", {"Ctrl-]"}},
        // VTE's keypad centre (kb2) has no key of its own.
        {"kb2 of VTE", "\033[Ez", {"z"}},
        {"kb2 of xterm", "\033Ou", {"5"}},
    });
}

TEST_F(decode_test, xterm_mouse_reports_in_both_encodings)
{
    check_rows({
        // SGR: ESC [ < button ; column ; row M, m for a release.
        {"SGR press", "\033[<0;5;3M", {"mouse 4,2 left down"}},
        {"SGR drag", "\033[<32;6;3M", {"mouse 5,2 left drag"}},
        {"SGR release", "\033[<0;6;3m", {"mouse 5,2 left up"}},
        {"SGR right",
         "\033[<2;1;1M\033[<2;1;1m",
         {"mouse 0,0 right down", "mouse 0,0 right up"}},
        {"SGR middle drag", "\033[<33;2;2M", {"mouse 1,1 middle drag"}},
        {"SGR Shift-press is a press",
         "\033[<4;10;10M",
         {"mouse 9,9 left down"}},
        {"SGR Ctrl-drag", "\033[<48;10;10M", {"mouse 9,9 left drag"}},
        {"SGR wheel",
         "\033[<64;3;4M\033[<65;3;4M",
         {"wheel up 2,3", "wheel down 2,3"}},
        {"SGR tilt", "\033[<66;3;4Mz", {"z"}},
        {"SGR motion without a button", "\033[<35;3;4Mz", {"z"}},
        {"SGR clamped", "\033[<0;200;100M", {"mouse 79,24 left down"}},
        {"SGR at 0", "\033[<0;0;0M", {"mouse 0,0 left down"}},
        {"SGR far", "\033[<0;4096;4096M", {"mouse 79,24 left down"}},
        // The old form: button + 32, column + 33, row + 33; 3 is a release
        // of the button pressed last.
        {"X10 press", "\033[M !!", {"mouse 0,0 left down"}},
        {"X10 press and release",
         "\033[M\"!!\033[M#!!",
         {"mouse 0,0 right down", "mouse 0,0 right up"}},
        {"X10 release alone", "\033[M#!!", {"mouse 0,0 left up"}},
        {"X10 drag keeps the button",
         "\033[M\"%&\033[MB&&\033[M#&&",
         {"mouse 4,5 right down", "mouse 5,5 right drag",
          "mouse 5,5 right up"}},
        {"X10 Shift-press is a press", "\033[M$!!", {"mouse 0,0 left down"}},
        {"X10 wheel",
         "\033[M`+,\033[Ma+,",
         {"wheel up 10,11", "wheel down 10,11"}},
        {"X10 beyond the screen", "\033[M \xff\xff", {"mouse 79,24 left down"}},
    });
}

TEST_F(decode_test, linux_console)
{
    check_rows({
        {"kcuu1", "\033[A", {"Up"}},
        {"kcub1", "\033[D", {"Left"}},
        {"khome", "\033[1~", {"Home"}},
        {"kend", "\033[4~", {"End"}},
        {"kich1", "\033[2~", {"Insert"}},
        {"kdch1", "\033[3~", {"Delete"}},
        {"kpp", "\033[5~", {"PageUp"}},
        {"knp", "\033[6~", {"PageDown"}},
        {"kf1", "\033[[A", {"F1"}},
        {"kf2", "\033[[B", {"F2"}},
        {"kf3", "\033[[C", {"F3"}},
        {"kf4", "\033[[D", {"F4"}},
        {"kf5", "\033[[E", {"F5"}},
        {"kf6", "\033[17~", {"F6"}},
        {"kf10", "\033[21~", {"F10"}},
        {"kf11", "\033[23~", {"F11"}},
        {"kf12", "\033[24~", {"F12"}},
        // Shift-F1 is F13 there: no such key.
        {"kf13", "\033[25~z", {"z"}},
        // The keypad's centre key.
        {"kb2", "\033[Gz", {"z"}},
        {"kcbt", "\033\t", {"Alt-Tab"}},
        {"Alt-x", "\033x", {"Alt-x"}},
        {"Alt-Up", "\033\033[A", {"Escape", "Up"}, true},
        {"kbs", "\177", {"Backspace"}},
        {"kmous",
         "\033[M !!\033[M#!!",
         {"mouse 0,0 left down", "mouse 0,0 left up"}},
        {"an unknown function key", "\033[[Mz", {"M", "z"}},
    });
}

TEST_F(decode_test, tmux_and_screen)
{
    // What tmux 3.3 sends to a program in a pane (TERM tmux-256color or
    // screen) for the keys of `send-keys`, and screen 4.9 in a tmux pane.
    check_rows({
        {"Up", "\033[A", {"Up"}},
        {"Up in application mode", "\033OA", {"Up"}},
        {"Home", "\033[1~", {"Home"}},
        {"End", "\033[4~", {"End"}},
        {"IC", "\033[2~", {"Insert"}},
        {"DC", "\033[3~", {"Delete"}},
        {"PPage", "\033[5~", {"PageUp"}},
        {"NPage", "\033[6~", {"PageDown"}},
        {"F1", "\033OP", {"F1"}},
        {"F4", "\033OS", {"F4"}},
        {"F5", "\033[15~", {"F5"}},
        {"F9", "\033[20~", {"F9"}},
        {"F12", "\033[24~", {"F12"}},
        {"BTab", "\033[Z", {"Tab"}},
        {"C-Right", "\033[1;5C", {"Ctrl-Right"}},
        {"M-Left", "\033[1;3D", {"Alt-Left"}},
        {"S-Up", "\033[1;2A", {"Up"}},
        {"C-F5", "\033[15;5~", {"Ctrl-F5"}},
        {"M-DC", "\033[3;3~", {"Alt-Delete"}},
        {"C-Home", "\033[1;5H", {"Ctrl-Home"}},
        {"M-x", "\033x", {"Alt-x"}},
        {"M-Enter", "\033\r", {"Alt-Enter"}},
        {"Enter", "\r", {"Enter"}},
        {"BSpace", "\177", {"Backspace"}},
        {"C-a", "\001", {"Ctrl-A"}},
        {"C-Space", "\0"s, {"Ctrl-Space"}},
        {"UTF-8 text", "\xc3\xa9\xe2\x82\xac", {"U+00E9", "U+20AC"}},
        {"SGR mouse",
         "\033[<0;5;3M\033[<0;6;3m",
         {"mouse 4,2 left down", "mouse 5,2 left up"}},
        {"kmous of screen", "\033[M !!", {"mouse 0,0 left down"}},
    });
}

TEST_F(decode_test, utf8_characters_are_one_key_each)
{
    check_rows({
        {"two bytes", "\xc3\xa9", {"U+00E9"}},
        {"three bytes", "\xe2\x82\xac", {"U+20AC"}},
        {"an ideograph", "\xe6\x97\xa5", {"U+65E5"}},
        {"four bytes", "\xf0\x9f\x98\x80", {"U+1F600"}},
        {"Alt and a character", "\033\xc3\xa9", {"Alt-U+00E9"}},
        {"no-break space", "\xc2\xa0", {"U+00A0"}},
        // Invalid bytes are dropped, one at a time, and what follows them
        // is read as it is.
        {"cut by an ASCII byte", "\xc3z", {"z"}},
        {"lone continuation", "\x80z", {"z"}},
        {"overlong", "\xc0\xafz", {"z"}},
        {"overlong three bytes", "\xe0\x80\xafz", {"z"}},
        {"surrogate", "\xed\xa0\x80z", {"z"}},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80z", {"z"}},
        {"C1 control", "\xc2\x85z", {"z"}},
        {"cut at the end", "\xe2\x82", {}},
    });
}

TEST_F(decode_test, a_console_without_utf8_sends_bytes_of_its_code_page)
{
    check_rows(
        {
            {"Latin-1 e acute", "\xe9", {"0xE9"}},
            {"Alt and a byte", "\033\xe9", {"Alt-0xE9"}},
            {"two bytes are two keys", "\xc3\xa9", {"0xC3", "0xA9"}},
        },
        false);
}

TEST_F(decode_test, unknown_and_broken_sequences_leave_nothing_behind)
{
    check_rows({
        {"unknown number", "\033[22~z", {"z"}},
        {"unknown final byte", "\033[1;5Yz", {"z"}},
        {"unknown SS3", "\033O~z", {"z"}},
        {"too many parameters", "\033[1;2;3;4;5;6;7;8;9Az", {"z"}},
        {"a query's answer", "\033[?1;2cz", {"z"}},
        {"intermediate byte", "\033[2 qz", {"z"}},
        {"sub-parameters", "\033[1:5Az", {"z"}},
        {"SGR mouse with two numbers", "\033[<0;5Mz", {"z"}},
        {"urxvt mouse", "\033[32;5;3Mz", {"z"}},
        {"longer than the buffer",
         "\033[" + std::string(40, '1') + "Az",
         {"z"}},
        {"longer than the buffer, cut by a control byte",
         "\033[" + std::string(40, '1') + "\rz",
         {"Enter", "z"}},
        {"cut by a control byte", "\033[1\rz", {"Enter", "z"}},
        {"cut by a new sequence", "\033[1\033[A", {"Up"}},
        {"Escape twice", "\033\033", {"Escape"}},
        {"Escape before a sequence", "\033\033[B", {"Escape", "Down"}, true},
        {"Escape and Alt-x", "\033\033x", {"Escape", "x"}},
        {"cursor report", "\033[12;40R", {"size?"}},
        {"Sun Home", "\033[214z", {"Home"}},
        {"Sun unknown", "\033[215zz", {"z"}},
        {"old modifier form", "\033O5A", {"Ctrl-Up"}},
        {"keypad", "\033Ok\033Op\033OX\033Oy", {"+", "0", "=", "9"}},
        {"Page Up of an old console", "\033[I", {"PageUp"}},
        {"End of an old console", "\033[e", {"End"}},
        {"twin mouse",
         "\033[5M!&!#!\033[5M &!#!",
         {"mouse 5,2 left down", "mouse 5,2 left up"}},
        {"twin mouse head too long to leave room for the report",
         "\033[" + std::string(25, '0') + "5M!&!#!z",
         {"!", "&", "!", "#", "!", "z"}},
    });
}

TEST_F(decode_test, the_escape_timer_ends_a_sequence_that_stops)
{
    // Nothing follows within the timer: the first byte stands alone and
    // the rest is read again as keys.
    check_rows({
        {"Escape", "\033", {"Escape"}},
        {"ESC [", "\033[", {"Escape", "["}},
        {"ESC [ [", "\033[[", {"Escape", "[", "["}},
        {"ESC O", "\033O", {"Escape", "O"}},
        {"cut modified key", "\033[1;5", {"Escape", "[", "1", ";", "5"}},
        {"cut X10 report", "\033[M !", {"Escape", "[", "M", "Space", "!"}},
    });
}

TEST_F(decode_test, every_split_of_a_sequence_gives_the_same_key)
{
    const std::string keys = "\033[1;5C\033[<0;5;3M\xe2\x82\xac\033[M !!"
                             "\033[[C\033x\033[3;3~";
    const std::vector<std::string> expected = {
        "Ctrl-Right", "mouse 4,2 left down",
        "U+20AC",     "mouse 0,0 left down",
        "F3",         "Alt-x",
        "Alt-Delete"};
    for (std::size_t piece = 1; piece <= keys.size(); piece++) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(decode_all(keys, piece), expected);
    }
}

TEST_F(decode_test, the_size_of_the_screen_bounds_mouse_positions)
{
    EXPECT_EQ(decode_all("\033[<0;150;60M", 0, true, 132, 50),
              std::vector<std::string>{"mouse 131,49 left down"});
    EXPECT_EQ(decode_all("\033[<0;150;60M", 0, true, 200, 60),
              std::vector<std::string>{"mouse 149,59 left down"});
}
