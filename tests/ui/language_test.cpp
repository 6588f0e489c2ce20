// The UI languages: the checks every table must pass, the texts converted
// for terminals of each kind with their caches, the Language menu
// switching open dialogs, the "language" option, and golden screens of
// dialogs in several languages and terminal code pages.
#include "config/default.h"
#include "core/unicode.h"
#include "document/charsets.h"
#include "support/leak_check.h"
#include "support/screen_harness.h"
#include "terminal/terminal.h"
#include "ui/bfu.h"
#include "ui/language.h"
#include "ui/mainmenu.h"
#include "ui/menu.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// The languages by index, with the name (text 2) and the code page name
// (text 1) each table must carry.
struct language_row {
    int index;
    const char *name;
    const char *charset;
};

constexpr language_row language_list[] = {
    {0, "English", "us-ascii"},      {1, "Brazilian Portuguese", "ISO-8859-1"},
    {2, "Bulgarian", "cp1251"},      {3, "Catalan", "ISO-8859-1"},
    {4, "Czech", "iso8859-2"},       {5, "Estonian", "ISO-8859-1"},
    {6, "French", "ISO-8859-1"},     {7, "Galician", "ISO-8859-1"},
    {8, "German", "ISO-8859-1"},     {9, "Greek", "ISO-8859-7"},
    {10, "Hungarian", "ISO-8859-2"}, {11, "Icelandic", "ISO-8859-1"},
    {12, "Italian", "it-ascii"},     {13, "Lithuanian", "Windows-1257"},
    {14, "Polish", "ISO-8859-2"},    {15, "Romanian", "ISO-8859-16"},
    {16, "Russian", "koi8-r"},       {17, "Slovak", "iso8859-2"},
    {18, "Spanish", "ISO-8859-1"},   {19, "Swedish", "ISO-8859-1"},
    {20, "Turkish", "8859-9"},       {21, "Ukrainian", "koi8-u"},
};

constexpr int GERMAN = 8;
constexpr int GREEK = 9;
constexpr int CZECH = 4;
constexpr int RUSSIAN = 16;

// One entry of a menu: the UI text of its hot key and of its text. A
// plain hot key or text (0) stands for an entry that is no UI text.
struct hot_key_entry {
    int hot_key;
    int text;
};

struct menu_hot_keys {
    const char *menu;
    std::vector<hot_key_entry> entries;
};

// Every set of entries that one menu can show at once. A typed letter
// picks the entry whose hot key it is, so within a set the letters must
// differ, and each must be a letter of its own entry's text (which the
// menu marks).
const menu_hot_keys menus[] = {
    {"main menu bar",
     {{T_HOTKEY_351, T_FILE},
      {T_HOTKEY_352, T_VIEW},
      {T_HOTKEY_353, T_LINK},
      {T_HOTKEY_354, T_DOWNLOADS},
      {T_HOTKEY_355, T_SETUP},
      {T_HOTKEY_356, T_HELP}}},
    {"File",
     {{T_HOTKEY_310, T_GO_TO_URL},
      {T_HOTKEY_311, T_GO_BACK},
      {T_HOTKEY_312, T_HISTORY},
      {T_HOTKEY_313, T_UNHISTORY},
      {T_HOTKEY_314, T_RELOAD},
      {T_HOTKEY_309, T_BOOKMARKS},
      {T_HOTKEY_308, T_ADD_BOOKMARK},
      {T_HOTKEY_373, T_NEW_WINDOW},
      {T_HOTKEY_315, T_SAVE_AS},
      {T_HOTKEY_316, T_SAVE_URL_AS},
      {T_HOTKEY_317, T_SAVE_FORMATTED_DOCUMENT},
      {T_HOTKEY_318, T_KILL_BACKGROUND_CONNECTIONS},
      {T_HOTKEY_319, T_FLUSH_ALL_CACHES},
      {T_HOTKEY_320, T_RESOURCE_INFO},
      {T_HOTKEY_322, T_MEMORY_INFO},
      {T_HOTKEY_324, T_OS_SHELL},
      {T_HOTKEY_326, T_EXIT}}},
    // Only an OS/2 console offers it, in place of the shell.
    {"File on an OS/2 console", {{T_HOTKEY_325, T_RESIZE_TERMINAL}}},
    // The cache information box is reached from no menu.
    {"Cache info", {{T_HOTKEY_321, T_CACHE_INFO}}},
    {"View",
     {{T_HOTKEY_327, T_SEARCH},
      {T_HOTKEY_328, T_SEARCH_BACKWARD},
      {T_HOTKEY_329, T_FIND_NEXT},
      {T_HOTKEY_330, T_FIND_PREVIOUS},
      {T_HOTKEY_331, T_TOGGLE_HTML_PLAIN},
      {T_HOTKEY_332, T_DOCUMENT_INFO},
      {T_HOTKEY_333, T_FRAME_AT_FULL_SCREEN},
      {T_HOTKEY_334, T_HTML_OPTIONS},
      {T_HOTKEY_335, T_SAVE_HTML_OPTIONS}}},
    {"Setup",
     {{T_HOTKEY_343, T_LANGUAGE},
      {T_HOTKEY_344, T_CHARACTER_SET},
      {T_HOTKEY_345, T_TERMINAL_OPTIONS},
      {T_HOTKEY_346, T_NETWORK_OPTIONS},
      {T_HOTKEY_347, T_CACHE},
      {T_HOTKEY_323, T_MAIL_AND_TELNET},
      {T_HOTKEY_348, T_ASSOCIATIONS},
      {T_HOTKEY_349, T_FILE_EXTENSIONS},
      {T_HOTKEY_350, T_SAVE_OPTIONS}}},
    {"Associations and File extensions",
     {{T_HOTKEY_340, T_ADD},
      {T_HOTKEY_341, T_MODIFY},
      {T_HOTKEY_342, T_DELETE}}},
    {"Help",
     {{T_HOTKEY_336, T_ABOUT},
      {T_HOTKEY_337, T_KEYS},
      {T_HOTKEY_339, T_USERS_MANUAL},
      {T_HOTKEY_338, T_COPYING}}},
    {"Link, a link",
     {{T_HOTKEY_358, T_FOLLOW_LINK},
      {T_HOTKEY_359, T_OPEN_IN_NEW_WINDOW},
      {T_HOTKEY_360, T_DOWNLOAD_LINK},
      {T_HOTKEY_365, T_VIEW_IMAGE},
      {T_HOTKEY_366, T_DOWNLOAD_IMAGE}}},
    {"Link, an image map",
     {{T_HOTKEY_357, T_DISPLAY_USEMAP},
      {T_HOTKEY_365, T_VIEW_IMAGE},
      {T_HOTKEY_366, T_DOWNLOAD_IMAGE}}},
    {"Link, a reset button",
     {{T_HOTKEY_361, T_RESET_FORM},
      {T_HOTKEY_365, T_VIEW_IMAGE},
      {T_HOTKEY_366, T_DOWNLOAD_IMAGE}}},
    {"Link, a submit button",
     {{T_HOTKEY_362, T_SUBMIT_FORM},
      {T_HOTKEY_363, T_SUBMIT_FORM_AND_OPEN_IN},
      {T_HOTKEY_364, T_SUBMIT_FORM_AND_DOWNLOAD},
      {T_HOTKEY_365, T_VIEW_IMAGE},
      {T_HOTKEY_366, T_DOWNLOAD_IMAGE}}},
    // The new-window ways; tmux's entry is a plain "Tmux" with "M".
    {"New window",
     {{T_HOTKEY_367, T_XTERM},
      {T_HOTKEY_368, T_TWTERM},
      {T_HOTKEY_369, T_SCREEN},
      {T_HOTKEY_370, T_WINDOW},
      {T_HOTKEY_371, T_FULL_SCREEN},
      {T_HOTKEY_372, T_BEOS_TERMINAL},
      {0, 0}}},
};

// The buttons of one dialog: a typed letter presses the button whose text
// starts with it, so the first letters must differ.
struct dialog_buttons {
    const char *dialog;
    std::vector<int> buttons;
};

const dialog_buttons dialogs[] = {
    {"OK and Cancel", {T_OK, T_CANCEL}},
    {"a question", {T_YES, T_NO}},
    {"download progress", {T_BACKGROUND, T_ABORT}},
    {"type with an association", {T_OPEN, T_SAVE, T_DISPLAY, T_CANCEL}},
    {"Bookmark manager", {T_GOTO, T_EDIT, T_DELETE, T_ADD, T_CLOSE}},
    {"Network options", {T_OK, T_HTTP_OPTIONS, T_FTP_OPTIONS, T_CANCEL}},
    {"Html options", {T_OK, T_DEFAULT_CODEPAGE, T_CANCEL}},
};

bool
is_hot_key_number(int n)
{
    return n >= T_HOTKEY_308 && n <= T_HOTKEY_373;
}

// The characters of a UTF-8 text; -1 for a byte that starts no character.
std::vector<int>
chars_of(const char *text)
{
    std::vector<int> out;
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    int n = static_cast<int>(std::strlen(text));
    for (int pos = 0; pos < n;) {
        int used;
        out.push_back(utf8_decode(s + pos, n - pos, &used));
        pos += used;
    }
    return out;
}

// The printf conversions of a text, in order. A "%" that starts none (the
// program options' "% is replaced with ...") is no conversion, and "%%"
// is none either.
std::vector<std::string>
conversions_of(const char *text)
{
    std::vector<std::string> out;
    for (const char *p = text; *p; p++) {
        if (*p != '%')
            continue;
        if (p[1] == '%') {
            p++;
            continue;
        }
        const char *q = p + 1;
        while (*q && std::strchr("-+#0", *q))
            q++;
        while (*q >= '0' && *q <= '9')
            q++;
        if (*q == '.')
            for (q++; *q >= '0' && *q <= '9'; q++)
                ;
        while (*q && std::strchr("hlLqjzt", *q))
            q++;
        if (*q && std::strchr("diouxXeEfFgGaAcspn", *q))
            out.emplace_back(p, q + 1);
    }
    return out;
}

int
count_of(const char *text, char c)
{
    int n = 0;
    for (const char *p = text; *p; p++)
        n += *p == c;
    return n;
}

// The text of UI text n in table t, English where t has none.
const char *
text_in(const language_table &t, int n)
{
    const char *text = t[static_cast<std::size_t>(n)].text;
    return text ? text : english_table[static_cast<std::size_t>(n)].text;
}

// Whether code page cp holds character u as one of its own bytes (the
// 7-bit page holds ASCII only, UTF-8 everything).
bool
page_holds(int cp, int u)
{
    if (u < 0)
        return false;
    if (u < 128 || cp == CP_UTF8)
        return true;
    if (cp == 0)
        return false;
    int b = cp_byte_of_char(cp, static_cast<std::uint32_t>(u));
    return b >= 0 && cp_char_of_byte(cp, static_cast<unsigned char>(b)) ==
                         static_cast<std::uint32_t>(u);
}

std::string
utf8_of(int u)
{
    unsigned char buf[UTF8_MAX_BYTES];
    int n = utf8_encode(static_cast<std::uint32_t>(u), buf);
    return std::string(reinterpret_cast<char *>(buf),
                       static_cast<std::size_t>(n));
}

class language_test : public leak_checked {
  protected:
    void TearDown() override
    {
        init_translations();
        leak_checked::TearDown();
    }
};

// Every code page name of the language list names a page the program
// knows, built in or not: an unknown one would fall back to 7-bit ASCII.
TEST_F(language_test, every_listed_charset_is_a_known_code_page)
{
    struct {
        const char *charset;
        const char *page;
    } const cases[] = {
        {"us-ascii", "7-bit ASCII"},    {"ISO-8859-1", "ISO 8859-1"},
        {"cp1251", "Window$ 1251"},     {"iso8859-2", "ISO 8859-2"},
        {"ISO-8859-2", "ISO 8859-2"},   {"ISO-8859-7", "ISO 8859-7"},
        {"it-ascii", "7-bit ASCII"},    {"Windows-1257", "Window$ 1257"},
        {"ISO-8859-16", "ISO 8859-16"}, {"koi8-r", "KOI8-R"},
        {"8859-9", "ISO 8859-9"},       {"koi8-u", "KOI8-U"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.charset);
        int cp = cp_lookup(tc.charset);
        ASSERT_GE(cp, 0);
        EXPECT_STREQ(cp_name(cp), tc.page);
    }
    EXPECT_EQ(language_count(), 22);
    for (const language_row &l : language_list) {
        SCOPED_TRACE(l.name);
        EXPECT_GE(cp_lookup(l.charset), 0);
        EXPECT_STREQ(language_name(l.index), l.name);
    }
}

// The checks of every table built in: numbering, its name and code page,
// the printf conversions, the code page of every text and the hot keys.
TEST_F(language_test, every_table_passes_the_checks)
{
    int built = 0;
    for (const language_row &l : language_list) {
        if (!language_built(l.index))
            continue;
        built++;
        SCOPED_TRACE(l.name);
        const language_table &t = *language_table_of(l.index);
        ASSERT_TRUE(language_table_in_order(t));
        EXPECT_STREQ(t[T_CHARSET_NAME].text, l.charset);
        int cp = cp_lookup(l.charset);
        ASSERT_GE(cp, 0);
        // Its own name, in its own letters.
        ASSERT_NE(t[T_LANGUAGE_NAME].text, nullptr);
        EXPECT_STREQ(language_title(l.index), t[T_LANGUAGE_NAME].text);
        EXPECT_FALSE(chars_of(language_title(l.index)).empty());
        for (int u : chars_of(language_title(l.index)))
            EXPECT_TRUE(page_holds(cp, u)) << language_title(l.index);

        int same_as_english = 0;
        for (int n = 3; n < UI_TEXT_COUNT; n++) {
            SCOPED_TRACE("text " + std::to_string(n));
            const char *en = english_table[static_cast<std::size_t>(n)].text;
            const char *text = text_in(t, n);
            EXPECT_EQ(conversions_of(text), conversions_of(en)) << text;
            EXPECT_EQ(count_of(text, '%'), count_of(en, '%')) << text;
            if (!is_hot_key_number(n) && !std::strcmp(text, en))
                same_as_english++;
            for (int u : chars_of(text))
                EXPECT_TRUE(page_holds(cp, u))
                    << "U+" << std::hex << u << " in \"" << text << "\"";
        }
        if (l.index != 0) {
            EXPECT_LT(same_as_english, 40) << "mostly English";
        }

        for (const menu_hot_keys &m : menus) {
            SCOPED_TRACE(m.menu);
            std::vector<int> taken;
            for (const hot_key_entry &e : m.entries) {
                std::vector<int> key = e.hot_key
                                           ? chars_of(text_in(t, e.hot_key))
                                           : std::vector<int>{'M'};
                const char *text = e.text ? text_in(t, e.text) : "Tmux";
                SCOPED_TRACE(text);
                ASSERT_EQ(key.size(), 1u) << "one letter per hot key";
                int k = ui_char_upper(key[0]);
                EXPECT_TRUE((k >= 'A' && k <= 'Z') || k >= 0xC0)
                    << "hot key " << utf8_of(k) << " is no letter";
                bool in_text = false;
                for (int c : chars_of(text))
                    in_text = in_text || ui_char_upper(c) == k;
                EXPECT_TRUE(in_text) << "hot key " << utf8_of(k);
                for (int other : taken)
                    EXPECT_NE(other, k) << "hot key " << utf8_of(k) << " twice";
                taken.push_back(k);
            }
        }
        for (const dialog_buttons &d : dialogs) {
            SCOPED_TRACE(d.dialog);
            std::vector<int> taken;
            for (int b : d.buttons) {
                std::vector<int> c = chars_of(text_in(t, b));
                ASSERT_FALSE(c.empty());
                int k = ui_char_upper(c[0]);
                for (int other : taken)
                    EXPECT_NE(other, k) << text_in(t, b);
                taken.push_back(k);
            }
        }
    }
    EXPECT_GE(built, 1);
}

// The terminal types of the harness get the code page `cp`.
void
set_charset(screen_harness &s, int cp)
{
    s.term()->spec->charset = cp;
}

TEST_F(language_test, english_is_never_converted)
{
    screen_harness s;
    ASSERT_TRUE(s.open(40, 10));
    for (const char *page : {"koi8-r", "ISO-8859-2", "utf-8", "us-ascii"}) {
        SCOPED_TRACE(page);
        set_charset(s, cp_lookup(page));
        EXPECT_EQ(ui_text(s.term(), ui_ref(T_EXIT)), english_text(T_EXIT));
    }
    long before = mem_total;
    EXPECT_EQ(ui_text(nullptr, ui_ref(T_OK)), english_text(T_OK));
    const char *plain = "plain";
    EXPECT_EQ(ui_text(s.term(), plain_ref(plain)), plain);
    EXPECT_EQ(mem_total, before);
}

// A text is converted once per (language, terminal code page) and then
// served from the cache; a page that holds the language's characters, or
// a UTF-8 terminal, takes the text as it is written.
TEST_F(language_test, texts_are_converted_for_each_code_page_and_cached)
{
    if (!language_built(RUSSIAN) || !language_built(GERMAN))
        GTEST_SKIP() << "Russian or German not built in";
    screen_harness s;
    ASSERT_TRUE(s.open(40, 10));
    language_select(RUSSIAN);
    EXPECT_EQ(current_language_codepage, cp_lookup("koi8-r"));
    const char *written = language_table_of(RUSSIAN)->at(T_EXIT).text;

    struct {
        const char *page;
        bool as_written; // The table's own string, no copy.
        const char *shown;
    } const cases[] = {
        {"utf-8", true, written},
        {"koi8-r", true, written},
        {"windows-1251", false, written},
        {"ISO-8859-1", false, nullptr},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.page);
        int cp = cp_lookup(tc.page);
        set_charset(s, cp);
        const char *first = ui_text(s.term(), ui_ref(T_EXIT));
        EXPECT_EQ(first == written, tc.as_written);
        if (tc.shown) {
            EXPECT_STREQ(first, tc.shown);
        }
        for (int u : chars_of(first))
            EXPECT_TRUE(page_holds(cp, u)) << first;
        long before = mem_total;
        EXPECT_EQ(ui_text(s.term(), ui_ref(T_EXIT)), first);
        EXPECT_EQ(mem_total, before);
    }
    // On a Latin-1 terminal the Cyrillic letters become Latin ones.
    set_charset(s, cp_lookup("ISO-8859-1"));
    std::string latin = ui_text(s.term(), ui_ref(T_EXIT));
    EXPECT_FALSE(latin.empty());
    for (char c : latin)
        EXPECT_TRUE(c >= 'A' && c <= 'z') << latin;

    // German on a KOI8-R terminal loses its umlauts, on a Latin-2 one it
    // keeps them.
    language_select(GERMAN);
    set_charset(s, cp_lookup("koi8-r"));
    EXPECT_STREQ(ui_text(s.term(), ui_ref(T_GO_BACK)), "Zuruck");
    set_charset(s, cp_lookup("ISO-8859-2"));
    EXPECT_STREQ(ui_text(s.term(), ui_ref(T_GO_BACK)), "Zurück");
}

// Memory that runs out while a text is converted gives "" for that call
// and leaves nothing half made; the next call converts it.
TEST_F(language_test, a_conversion_without_memory_gives_an_empty_text)
{
    if (!language_built(GERMAN))
        GTEST_SKIP() << "German not built in";
    screen_harness s;
    ASSERT_TRUE(s.open(40, 10));
    language_select(GERMAN);
    set_charset(s, cp_lookup("us-ascii"));
    for (int fail = 1; fail <= 2; fail++) {
        SCOPED_TRACE(fail);
        init_translations();
        language_select(GERMAN);
        long before = mem_total;
        mem_fail_after(fail);
        EXPECT_STREQ(ui_text(s.term(), ui_ref(T_GO_BACK)), "");
        mem_fail_after(0);
        if (fail == 1) {
            EXPECT_EQ(mem_total, before);
        }
        EXPECT_STREQ(ui_text(s.term(), ui_ref(T_GO_BACK)), "Zuruck");
    }
}

// The option is written by the language's English name and read back in
// any case, as is its own name; a language the program lacks is refused
// and the current one stays.
TEST_F(language_test, the_language_option_is_saved_by_name)
{
    if (!language_built(GERMAN))
        GTEST_SKIP() << "German not built in";
    const option_desc *row = nullptr;
    for (int i = 0; option_tables[i]; i++)
        for (const option_desc *o = option_tables[i];
             o->cmd_name || o->cfg_name; o++)
            if (o->cfg_name && !std::strcmp(o->cfg_name, "language"))
                row = o;
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(row->read_config(
                  row, reinterpret_cast<const unsigned char *>("\"gERMAN\"")),
              nullptr);
    EXPECT_EQ(current_language, GERMAN);
    int len;
    unsigned char *text = str_new(&len);
    ASSERT_NE(text, nullptr);
    row->write_config(row, &text, &len);
    EXPECT_NE(
        std::strstr(reinterpret_cast<char *>(text), "language \"German\""),
        nullptr)
        << text;
    mem_free(text);
    ASSERT_EQ(row->read_config(
                  row, reinterpret_cast<const unsigned char *>("English")),
              nullptr);
    ASSERT_EQ(row->read_config(
                  row, reinterpret_cast<const unsigned char *>("DEUTSCH")),
              nullptr);
    EXPECT_EQ(current_language, GERMAN);
    EXPECT_STREQ(row->read_config(
                     row, reinterpret_cast<const unsigned char *>("Klingon")),
                 "Unknown language");
    EXPECT_EQ(current_language, GERMAN);
}

void
no_op(void *)
{
}

// A message box and an input box over the root window.
void
open_boxes(terminal *term)
{
    message_box(term, nullptr, ui_ref(T_EXIT_ZEMTA), ALIGN_CENTER,
                {ui_ref(T_DO_YOU_REALLY_WANT_TO)}, nullptr,
                {{ui_ref(T_YES), no_op, BUTTON_ENTER},
                 {ui_ref(T_NO), no_op, BUTTON_ESC}});
}

void
open_input_box(terminal *term)
{
    input_box(term, nullptr, ui_ref(T_GO_TO_URL), ui_ref(T_ENTER_URL),
              ui_ref(T_OK), ui_ref(T_CANCEL), nullptr, nullptr, 4096,
              reinterpret_cast<const unsigned char *>(""), 0, 0, nullptr,
              nullptr, nullptr);
}

// Golden screens: the exit question and the Go to URL box in each
// language, on terminals of the language's own page and of UTF-8.
TEST_F(language_test, dialogs_in_each_language)
{
    struct {
        int language;
        const char *page;
        const char *name;
    } const cases[] = {
        {GERMAN, "ISO-8859-1", "language_german"},
        {RUSSIAN, "utf-8", "language_russian_utf8"},
        {RUSSIAN, "koi8-r", "language_russian_koi8r"},
        {GREEK, "ISO-8859-7", "language_greek"},
        {CZECH, "ISO-8859-2", "language_czech"},
        {CZECH, "us-ascii", "language_czech_ascii"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        if (!language_built(tc.language))
            continue;
        language_select(tc.language);
        for (bool input : {false, true}) {
            screen_harness s;
            ASSERT_TRUE(s.open(60, 14));
            set_charset(s, cp_lookup(tc.page));
            if (input)
                open_input_box(s.term());
            else
                open_boxes(s.term());
            s.expect_screen(std::string(tc.name) + (input ? "_input" : ""));
            // The terminal gets every character as a byte of its page.
            int cp = cp_lookup(tc.page);
            for (int y = 0; y < 14; y++)
                for (int x = 0; x < 60; x++) {
                    cell c = s.cell_at(x, y);
                    if (!(cell_attr(c) & ATTR_FRAME)) {
                        EXPECT_TRUE(
                            page_holds(cp, static_cast<int>(cell_char(c))))
                            << x << "," << y;
                    }
                }
        }
    }
}

// Golden screens: the main menu with its Setup menu pulled down, and the
// Terminal options dialog, in each language.
TEST_F(language_test, main_menu_and_a_settings_dialog_in_each_language)
{
    struct {
        int language;
        const char *page;
        const char *name;
    } const cases[] = {
        {GERMAN, "ISO-8859-1", "language_german"},
        {RUSSIAN, "utf-8", "language_russian_utf8"},
        {RUSSIAN, "koi8-r", "language_russian_koi8r"},
        {GREEK, "ISO-8859-7", "language_greek"},
        {CZECH, "ISO-8859-2", "language_czech"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        if (!language_built(tc.language))
            continue;
        language_select(tc.language);
        for (bool dialog : {false, true}) {
            screen_harness s;
            ASSERT_TRUE(s.open(80, 25));
            set_charset(s, cp_lookup(tc.page));
            if (dialog) {
                terminal_options_dialog(s.term());
            } else {
                activate_main_menu(s.term(), nullptr, -1);
                s.type(utf8_of(ui_char_upper(
                    chars_of(ui_text(s.term(), ui_ref(T_HOTKEY_355)))[0])));
            }
            s.expect_screen(std::string(tc.name) +
                            (dialog ? "_terminal_options" : "_setup_menu"));
            int cp = cp_lookup(tc.page);
            for (int y = 0; y < 25; y++)
                for (int x = 0; x < 80; x++) {
                    cell c = s.cell_at(x, y);
                    if (!(cell_attr(c) & ATTR_FRAME)) {
                        EXPECT_TRUE(
                            page_holds(cp, static_cast<int>(cell_char(c))))
                            << x << "," << y;
                    }
                }
        }
    }
}

// Choosing a language in the Language menu redraws the dialog below it
// in the new language, and the menu marks the current language.
TEST_F(language_test, the_language_menu_switches_open_dialogs)
{
    if (!language_built(GERMAN))
        GTEST_SKIP() << "German not built in";
    screen_harness s;
    ASSERT_TRUE(s.open(60, 30));
    set_charset(s, CP_UTF8);
    open_boxes(s.term());
    std::string english = s.screen_text();
    menu_language_list(s.term(), nullptr, nullptr);
    // The built languages are listed in index order, English selected.
    std::string screen = s.screen_text();
    std::size_t at = 0;
    for (int i = 0; i < language_count(); i++) {
        if (!language_built(i))
            continue;
        at = screen.find(std::string(" ") + language_title(i) + " ", at);
        ASSERT_NE(at, std::string::npos) << language_title(i);
    }
    int position = 0;
    for (int i = 0; i < GERMAN; i++)
        position += language_built(i);
    for (int i = 0; i < position; i++)
        s.key(KEY_DOWN);
    s.key(KEY_ENTER);
    EXPECT_EQ(current_language, GERMAN);
    s.expect_screen("language_switched");

    // The menu opens on the current language; English switches back and
    // the dialog is as it was.
    menu_language_list(s.term(), nullptr, nullptr);
    for (int i = 0; i < position; i++)
        s.key(KEY_UP);
    s.key(KEY_ENTER);
    EXPECT_EQ(current_language, 0);
    EXPECT_EQ(s.screen_text(), english);
}

// Whether the root window is the terminal's only window.
bool
only_root(const screen_harness &s)
{
    const list_anchor *w = &s.term()->windows;
    return w->next != w && w->next->next == w;
}

// Every allocation of the Language menu and of the switch it makes may
// fail: the menu is then shorter or not shown, nothing is left over, and
// a language that could be chosen is current.
TEST_F(language_test, the_language_menu_survives_every_failing_allocation)
{
    if (!language_built(GERMAN))
        GTEST_SKIP() << "German not built in";
    screen_harness s;
    ASSERT_TRUE(s.open(60, 30));
    set_charset(s, cp_lookup("us-ascii"));
    int position = 0;
    for (int i = 0; i < GERMAN; i++)
        position += language_built(i);
    for_each_allocation_failure(
        [&] {
            menu_language_list(s.term(), nullptr, nullptr);
            if (only_root(s))
                return;
            for (int i = 0; i < position; i++)
                s.direct_key(KEY_DOWN);
            s.direct_key(KEY_ENTER);
            // The texts of the new language, converted for this terminal.
            (void)ui_text(s.term(), ui_ref(T_GO_BACK));
        },
        [&] {
            EXPECT_TRUE(only_root(s));
            EXPECT_TRUE(language_built(current_language));
            init_translations();
        });
}

} // namespace
