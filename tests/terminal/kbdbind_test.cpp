// The keymaps: the default bindings, what key_to_action answers, the
// keystroke syntax, and the bind and unbind lines of the configuration
// files with their messages.
#include "config/default.h"
#include "support/leak_check.h"
#include "terminal/kbdbind.h"

#include <string>

namespace {

// GoogleTest builds a new fixture for each test, and each one starts from freshly made default
// bindings. The nesting matters: leak_checked is set up first and torn down last, so both the
// allocation and the release of the keymaps fall within the span it watches. A SetUp or TearDown
// added here has to keep that order.
class kbdbind_test : public leak_checked {
  protected:
    void SetUp() override
    {
        leak_checked::SetUp();
        keymaps_init();
    }
    void TearDown() override
    {
        keymaps_free();
        leak_checked::TearDown();
    }
};

// The name of the action the key means, or "none".
std::string
action_of(int keymap, int key, int modifiers = 0)
{
    event ev = {EVENT_KEY, key, modifiers, 0};
    int action = key_to_action(keymap, &ev, nullptr);
    // A negative answer means that nothing is bound. It is turned into "none" before action_name
    // is reached, so the tables can compare bound and unbound keys as plain strings.
    return action < 0 ? "none" : action_name(action);
}

std::string
bind_line(const char *value)
{
    // A null result stands for success and becomes "ok" here. Without that step a std::string
    // would be built from a null pointer, which is undefined behaviour.
    const char *error = bind_config_entry(nullptr, as_bytes(value));
    return error ? error : "ok";
}

std::string
unbind_line(const char *value)
{
    // Null means success here too, even when there was no binding to remove.
    const char *error = unbind_config_entry(nullptr, as_bytes(value));
    return error ? error : "ok";
}

} // namespace

TEST_F(kbdbind_test, the_default_bindings_of_each_keymap)
{
    // The function keys have consecutive codes, so KEY_F1 + 8 is F9 and KEY_F1 + 9 is F10. Some
    // keys are listed for several keymaps because their meaning differs: Ctrl-B is page-up in the
    // main and menu keymaps but copy-clipboard in the edit one. The "none" rows also show that
    // modifiers must match exactly, as q quits while Alt-q does nothing.
    struct {
        int keymap;
        int key;
        int modifiers;
        const char *action;
    } const cases[] = {
        {KEYMAP_MAIN, KEY_PAGE_DOWN, 0, "page-down"},
        {KEYMAP_MAIN, ' ', 0, "page-down"},
        {KEYMAP_MAIN, 'F', KEY_MOD_CTRL, "page-down"},
        {KEYMAP_MAIN, 'b', 0, "page-up"},
        {KEYMAP_MAIN, 'B', KEY_MOD_CTRL, "page-up"},
        {KEYMAP_MAIN, KEY_INS, KEY_MOD_CTRL, "copy-clipboard"},
        // Ctrl-C never arrives as a key: the terminal driver makes it the
        // interrupt, which the root window receives as KEY_CTRL_C.
        {KEYMAP_MAIN, 'C', KEY_MOD_CTRL, "copy-clipboard"},
        {KEYMAP_MAIN, KEY_INS, 0, "scroll-up"},
        {KEYMAP_MAIN, KEY_DEL, 0, "scroll-down"},
        {KEYMAP_MAIN, '[', 0, "scroll-left"},
        {KEYMAP_MAIN, KEY_RIGHT, 0, "enter"},
        {KEYMAP_MAIN, KEY_ENTER, 0, "enter"},
        {KEYMAP_MAIN, KEY_LEFT, 0, "back"},
        {KEYMAP_MAIN, 'N', 0, "find-next-back"},
        {KEYMAP_MAIN, 'G', 0, "goto-url-current"},
        {KEYMAP_MAIN, 'q', 0, "quit"},
        {KEYMAP_MAIN, 'Q', 0, "really-quit"},
        {KEYMAP_MAIN, '|', 0, "header-info"},
        {KEYMAP_MAIN, '\\', 0, "toggle-html-plain"},
        {KEYMAP_MAIN, '*', 0, "toggle-display-images"},
        {KEYMAP_MAIN, KEY_TAB, 0, "next-frame"},
        {KEYMAP_MAIN, KEY_ESC, 0, "menu"},
        {KEYMAP_MAIN, KEY_F1 + 8, 0, "menu"},
        {KEYMAP_MAIN, KEY_F1 + 9, 0, "file-menu"},
        {KEYMAP_MAIN, ',', 0, "lua-console"},
        {KEYMAP_MAIN, 'K', KEY_MOD_CTRL, "cookies-load"},
        {KEYMAP_MAIN, 'x', 0, "none"},
        {KEYMAP_MAIN, 'q', KEY_MOD_ALT, "none"},
        {KEYMAP_EDIT, 'B', KEY_MOD_CTRL, "copy-clipboard"},
        {KEYMAP_EDIT, 'K', KEY_MOD_CTRL, "kill-to-eol"},
        {KEYMAP_EDIT, 'H', KEY_MOD_CTRL, "backspace"},
        {KEYMAP_EDIT, KEY_BS, 0, "backspace"},
        {KEYMAP_EDIT, KEY_F1 + 3, 0, "edit"},
        {KEYMAP_EDIT, 'W', KEY_MOD_CTRL, "auto-complete"},
        {KEYMAP_EDIT, 'q', 0, "none"},
        {KEYMAP_MENU, KEY_ENTER, 0, "enter"},
        {KEYMAP_MENU, KEY_PAGE_UP, 0, "page-up"},
        {KEYMAP_MENU, 'B', KEY_MOD_CTRL, "page-up"},
        {KEYMAP_MENU, KEY_ESC, 0, "none"}, // The menu handles it itself.
        {KEYMAP_MENU, 'q', 0, "none"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(std::to_string(tc.keymap) + " " + std::to_string(tc.key));
        EXPECT_EQ(action_of(tc.keymap, tc.key, tc.modifiers), tc.action);
    }
    // The key field holds a key that is bound in this keymap, so a lookup that ignored the kind of
    // the event would answer "enter" instead of -1.
    event mouse = {EVENT_MOUSE, KEY_ENTER, 0, 0};
    EXPECT_EQ(key_to_action(KEYMAP_MAIN, &mouse, nullptr), -1);
    event key = {EVENT_KEY, 'q', 0, 0};
    // KEYMAP_COUNT lies outside the range of keymaps, and q is bound in the main one, so -1 here
    // comes from the keymap number and not from the key.
    EXPECT_EQ(key_to_action(KEYMAP_COUNT, &key, nullptr), -1);
}

TEST_F(kbdbind_test, bind_lines_and_their_messages)
{
    // The rows fix the syntax. Modifier names ignore case (CTRL-F, alt-F12), but keymap and key
    // names do not (Main, pagedown). One modifier is allowed, joined by a hyphen. The hyphen is
    // also a key: "Ctrl--" is Ctrl with it, while "Ctrl-" has no key left. Checks run from left to
    // right, so a bad keymap is reported before a bad keystroke, and that before a bad action.
    // Words after the action are ignored.
    struct {
        const char *line;
        const char *result;
    } const cases[] = {
        {"main x goto-url", "ok"},
        {"main Ctrl-Home home", "ok"},
        {"main Ctrl+Home home", "Error parsing keystroke"},
        {"main pagedown page-down", "Error parsing keystroke"},
        {"main CTRL-F page-down", "ok"},
        {"main alt-F12 reload", "ok"},
        {"main Alt- reload", "Error parsing keystroke"},
        {"main Alt-Ctrl-x reload", "Error parsing keystroke"},
        {"main Ctrl- reload", "Error parsing keystroke"},
        {"main - reload", "ok"},
        {"main Ctrl-- reload", "ok"},
        {"main F13 reload", "Error parsing keystroke"},
        {"foo x quit", "Unrecognised keymap"},
        {"Main x quit", "Unrecognised keymap"},
        {"main x fly", "Unrecognised action"},
        {"main x", "Missing arguments"},
        {"main", "Missing arguments"},
        {"", "Missing arguments"},
        {"foo Ctrl+x fly", "Unrecognised keymap"}, // The first error.
        {"main Ctrl+x fly", "Error parsing keystroke"},
        {"main \" \" reload", "ok"},
        {"edit \"Ctrl-\\\\\" delete", "ok"},
        {"main x quit extra", "ok"},
    };
    // The rows share one set of keymaps, so later lines may replace what earlier ones bound. That
    // is harmless as just the returned message is compared here.
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.line);
        EXPECT_EQ(bind_line(tc.line), tc.result);
    }
}

TEST_F(kbdbind_test, a_key_bound_again_loses_its_old_binding)
{
    ASSERT_EQ(bind_line("main x goto-url"), "ok");
    EXPECT_EQ(action_of(KEYMAP_MAIN, 'x'), "goto-url");
    ASSERT_EQ(bind_line("main x reload"), "ok");
    EXPECT_EQ(action_of(KEYMAP_MAIN, 'x'), "reload");
    // x has been bound twice by now and is unbound once. If the second bind had merely hidden the
    // first, goto-url would show again after this line.
    ASSERT_EQ(unbind_line("main x"), "ok");
    EXPECT_EQ(action_of(KEYMAP_MAIN, 'x'), "none")
        << "no older binding comes back";
    // Each keymap is separate.
    ASSERT_EQ(bind_line("edit q quit"), "ok");
    EXPECT_EQ(action_of(KEYMAP_EDIT, 'q'), "quit");
    EXPECT_EQ(action_of(KEYMAP_MAIN, 'q'), "quit");
    // The main keymap has quit on q by default, so the empty menu keymap is what proves that the
    // edit binding did not spread.
    EXPECT_EQ(action_of(KEYMAP_MENU, 'q'), "none");
}

TEST_F(kbdbind_test, keystrokes_match_the_events_the_console_sends)
{
    // Ctrl folds a letter to upper case, but Alt keeps its case, so Alt-g and Alt-G are two
    // different keys. UTF-8 bytes are decoded to one code: C3 A9 gives 0xC0 + 0x29 = 0xE9, and E6
    // 97 A5 gives 0x6000 + 0x5C0 + 0x25 = 0x65E5. In the quoted row the configuration text holds
    // two backslashes, which are read as one.
    struct {
        const char *line;
        int keymap;
        int key;
        int modifiers;
    } const cases[] = {
        {"main Ctrl-Home home", KEYMAP_MAIN, KEY_HOME, KEY_MOD_CTRL},
        {"main CTRL-F zoom-frame", KEYMAP_MAIN, 'F', KEY_MOD_CTRL},
        // Ctrl and a letter arrives as the upper-case letter.
        {"main ctrl-g goto-url", KEYMAP_MAIN, 'G', KEY_MOD_CTRL},
        {"main Alt-g goto-url", KEYMAP_MAIN, 'g', KEY_MOD_ALT},
        {"main Alt-G goto-url", KEYMAP_MAIN, 'G', KEY_MOD_ALT},
        {"menu Escape home", KEYMAP_MENU, KEY_ESC, 0},
        {"menu Backspace left", KEYMAP_MENU, KEY_BS, 0},
        {"main F12 reload", KEYMAP_MAIN, KEY_F12, 0},
        {"main \" \" reload", KEYMAP_MAIN, ' ', 0},
        {"edit \"Ctrl-\\\\\" delete", KEYMAP_EDIT, '\\', KEY_MOD_CTRL},
        // A character beyond ASCII, in UTF-8 as typed keys are Unicode.
        {"main Alt-\xC3\xA9 reload", KEYMAP_MAIN, 0xE9, KEY_MOD_ALT},
        {"main \xE6\x97\xA5 reload", KEYMAP_MAIN, 0x65E5, 0},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.line);
        ASSERT_EQ(bind_line(tc.line), "ok");
        EXPECT_NE(action_of(tc.keymap, tc.key, tc.modifiers), "none");
    }
    // Events never carry Shift: the binding is kept, and never matches.
    ASSERT_EQ(bind_line("main Shift-Tab previous-frame"), "ok");
    // Modifiers are part of what is bound: the lookup with Shift finds the new action, and plain
    // Tab keeps its default.
    EXPECT_EQ(action_of(KEYMAP_MAIN, KEY_TAB, KEY_MOD_SHIFT), "previous-frame");
    EXPECT_EQ(action_of(KEYMAP_MAIN, KEY_TAB), "next-frame");
}

TEST_F(kbdbind_test, unbind_lines_and_their_messages)
{
    // The order of the rows matters, as the second "main q" finds the binding already gone.
    struct {
        const char *line;
        const char *result;
    } const cases[] = {
        {"main q", "ok"},
        {"main q", "ok"}, // Nothing left to remove is no error.
        {"main", "Missing arguments"},
        {"foo q", "Unrecognised keymap"},
        {"main Ctrl+q", "Error parsing keystroke"},
        {"menu Enter", "ok"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.line);
        EXPECT_EQ(unbind_line(tc.line), tc.result);
    }
    // These lookups see the sum of all rows. Removing q leaves Q alone, since case tells keys
    // apart, and removing Enter from the menu keymap leaves it in the edit keymap.
    EXPECT_EQ(action_of(KEYMAP_MAIN, 'q'), "none");
    EXPECT_EQ(action_of(KEYMAP_MAIN, 'Q'), "really-quit");
    EXPECT_EQ(action_of(KEYMAP_MENU, KEY_ENTER), "none");
    EXPECT_EQ(action_of(KEYMAP_EDIT, KEY_ENTER), "enter");
}

TEST_F(kbdbind_test, the_configuration_files_bind_and_unbind)
{
    // The lines of a file reach the readers; a bad one is reported with
    // its file and line, and the rest of the file still applies.
    const std::string text = "bind main x goto-url\n"
                             "BIND main y reload\n"
                             "bind main x fly\n"
                             "unbind main q\n"
                             "unbind menu\n";
    error_pause = false;
    ::testing::internal::CaptureStderr();
    parse_config_text("user.cfg", as_bytes(text.c_str()),
                      static_cast<int>(text.size()));
    // The bell character is expected once, after the last message, and not after each of them.
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Error parsing config file user.cfg, line 3: Unrecognised "
                   "action\n"
                   "Error parsing config file user.cfg, line 5: Missing "
                   "arguments\n\a");
    EXPECT_EQ(action_of(KEYMAP_MAIN, 'x'), "goto-url");
    EXPECT_EQ(action_of(KEYMAP_MAIN, 'y'), "reload");
    EXPECT_EQ(action_of(KEYMAP_MAIN, 'q'), "none");
    // Bindings are not written back.
    int len;
    unsigned char *written = config_file_text(main_option_table, &len);
    ASSERT_NE(written, nullptr);
    // Searching for "bind" covers "unbind" too, as the one word contains the other.
    EXPECT_EQ(std::string(as_chars(written)).find("bind"), std::string::npos);
    mem_free(written);
}

TEST_F(kbdbind_test, init_starts_again_from_the_defaults)
{
    ASSERT_EQ(bind_line("main q reload"), "ok");
    ASSERT_EQ(unbind_line("main Q"), "ok");
    // Called without keymaps_free before it, so it must itself release the changed bindings, or
    // the leak check at the end of the test would find them.
    keymaps_init();
    EXPECT_EQ(action_of(KEYMAP_MAIN, 'q'), "quit");
    EXPECT_EQ(action_of(KEYMAP_MAIN, 'Q'), "really-quit");
}

TEST_F(kbdbind_test, out_of_memory_keeps_the_old_binding)
{
    ASSERT_EQ(bind_line("main x goto-url"), "ok");
    mem_fail_after(1);
    // The bind has to get its memory before it drops the old entry. In the reverse order a failure
    // would leave x with no binding at all.
    EXPECT_EQ(keymap_bind(KEYMAP_MAIN, ACT_RELOAD, 'x', 0, 0), -1);
    mem_fail_after(0);
    EXPECT_EQ(action_of(KEYMAP_MAIN, 'x'), "goto-url");
    // Every step of a bind line may fail; nothing leaks and the keymap
    // holds either binding.
    for_each_allocation_failure(
        [] { bind_config_entry(nullptr, as_bytes("main x reload")); },
        [] {
            std::string a = action_of(KEYMAP_MAIN, 'x');
            // Either name is right, depending on whether the bind was completed. "none" would mean
            // that the old binding was removed before the new one was ready.
            EXPECT_TRUE(a == "goto-url" || a == "reload") << a;
        });
}

TEST_F(kbdbind_test, keystroke_names_read_back_as_the_same_key)
{
    struct {
        int key;
        int modifiers;
        const char *name; // nullptr: there is no name.
    } const cases[] = {
        {KEY_PAGE_DOWN, 0, "PageDown"},
        {KEY_F1 + 8, 0, "F9"},
        {'F', KEY_MOD_CTRL, "Ctrl-F"},
        {KEY_INS, KEY_MOD_CTRL, "Ctrl-Insert"},
        {'x', KEY_MOD_ALT, "Alt-x"},
        {KEY_TAB, KEY_MOD_SHIFT, "Shift-Tab"},
        {' ', 0, " "},
        {'\\', 0, "\\"},
        {0xE9, 0, "\xE9"},
        // No keystroke stands for these.
        {KEY_CTRL_C, 0, nullptr},
        {KEY_UNICODE + 0x263A, 0, nullptr},
        {'a', KEY_MOD_CTRL | KEY_MOD_ALT, nullptr},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name ? tc.name : "(none)");
        char buf[32];
        int rc = keystroke_name(tc.key, tc.modifiers, buf, sizeof buf);
        // When no name exists the content of buf is not specified, so these rows stop after the
        // return code.
        if (!tc.name) {
            EXPECT_EQ(rc, -1);
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_STREQ(buf, tc.name);
    }
    // Every default binding has a name that parses back to its key.
    for (const default_binding &d : keymap_defaults()) {
        char buf[32];
        // A default binding added with a key or a modifier combination that has no name stops the
        // test here.
        ASSERT_EQ(keystroke_name(d.key, d.modifiers, buf, sizeof buf), 0);
        SCOPED_TRACE(buf);
        int key = 0, modifiers = 0;
        ASSERT_EQ(parse_keystroke(as_bytes(buf), &key, &modifiers), 0);
        EXPECT_EQ(key, d.key);
        EXPECT_EQ(modifiers, d.modifiers);
    }
    // A name that does not fit is not cut short.
    char small[5];
    // "PageDown" needs nine bytes with its terminator and the buffer has five. The answer must be
    // -1, not a shortened "Page" that would read as something else.
    EXPECT_EQ(keystroke_name(KEY_PAGE_DOWN, 0, small, sizeof small), -1);
}
