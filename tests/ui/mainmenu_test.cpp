// The main menu on a terminal in the test process, acting on a recording
// stand-in for the session: the menus in every mode (golden screens), one
// hot key per letter in each menu, the history submenus, the settings
// dialogs applying on OK and keeping everything on Cancel, Save options
// read back, the refreshing information boxes and the exit question.
#include "config/default.h"
#include "core/process.h"
#include "core/select.h"
#include "document/charsets.h"
#include "document/html_r.h"
#include "document/types.h"
#include "support/leak_check.h"
#include "support/net_harness.h"
#include "support/screen_harness.h"
#include "support/test_files.h"
#include "terminal/os_dep.h"
#include "ui/bfu.h"
#include "ui/language.h"
#include "ui/mainmenu.h"
#include "ui/menu.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

// What the fake session says about new windows: 0 none, 1, 2 several.
int fake_window_ways = 1;

// The session the menus see: its histories, newest first, and what was
// asked of it.
struct fake_session {
    std::vector<std::string> back, forward;
    std::vector<std::string> calls;
    doc_options prefs = {};
};

fake_session *
as_fake(void *ses)
{
    return static_cast<fake_session *>(ses);
}

unsigned char *
fake_history_url(void *ses, int forward, int n)
{
    auto &list = forward ? as_fake(ses)->forward : as_fake(ses)->back;
    if (n < 1 || n > static_cast<int>(list.size()))
        return nullptr;
    return str_dup(list[static_cast<std::size_t>(n - 1)].c_str());
}

const menu_session_ops fake_ops = {
    .history_url = fake_history_url,
    .go_history =
        [](void *ses, int forward, int steps) {
            as_fake(ses)->calls.push_back(
                std::string(forward ? "forward " : "back ") +
                std::to_string(steps));
        },
    .go_to_url =
        [](void *ses, const unsigned char *url) {
            as_fake(ses)->calls.push_back("go " + std::string(as_chars(url)));
        },
    .reload = [](void *ses) { as_fake(ses)->calls.push_back("reload"); },
    .toggle_html_plain =
        [](void *ses) { as_fake(ses)->calls.push_back("toggle"); },
    .get_doc_options = [](void *ses,
                          doc_options *o) { *o = as_fake(ses)->prefs; },
    .set_doc_options =
        [](void *ses, const doc_options *o) {
            as_fake(ses)->prefs = *o;
            as_fake(ses)->calls.push_back("options");
        },
    .confirm_exit =
        [](void *ses, int really) {
            as_fake(ses)->calls.push_back("exit " + std::to_string(really));
        },
    .search =
        [](void *ses, int d) {
            as_fake(ses)->calls.push_back("search " + std::to_string(d));
        },
    .find_next =
        [](void *ses, int d) {
            as_fake(ses)->calls.push_back("find " + std::to_string(d));
        },
    .document_info = [](void *ses) { as_fake(ses)->calls.push_back("info"); },
    .zoom_frame = [](void *ses) { as_fake(ses)->calls.push_back("zoom"); },
    .link_menu = [](terminal *,
                    void *ses) { as_fake(ses)->calls.push_back("links"); },
    .new_window_ways = [](terminal *) { return fake_window_ways; },
    .new_window = [](terminal *,
                     void *ses) { as_fake(ses)->calls.push_back("window"); },
    .downloads_menu =
        [](terminal *, void *ses) {
            as_fake(ses)->calls.push_back("downloads");
        },
    .save_as = [](void *ses) { as_fake(ses)->calls.push_back("save"); },
    .save_url_as =
        [](void *ses, const unsigned char *url) {
            as_fake(ses)->calls.push_back("save " + std::string(as_chars(url)));
        },
    .save_formatted =
        [](void *ses) { as_fake(ses)->calls.push_back("save text"); },
};

class mainmenu_test : public leak_checked {
  protected:
    screen_harness s;
    fake_session ses;
    // The options the dialogs change, put back after every test.
    int saved_anonymous = anonymous, saved_max = max_connections,
        saved_retries = retries, saved_timeout = receive_timeout,
        saved_cache = memory_cache_size, saved_formats = format_cache_size,
        saved_referer = http_referer;
    http_bugs_rec saved_bugs = http_bugs;
    int *const html_options[10] = {&html_tables,
                                   &html_frames,
                                   &html_images,
                                   &html_table_order,
                                   &html_numbered_links,
                                   &html_margin,
                                   &html_assume_codepage,
                                   &html_hard_assume,
                                   &html_use_document_colours,
                                   &html_avoid_dark_on_black};
    int saved_html[10] = {};
    char saved_agent[OPTION_STRING_SIZE];

    void SetUp() override
    {
        leak_checked::SetUp();
        std::memcpy(saved_agent, user_agent, sizeof saved_agent);
        for (int i = 0; i < 10; i++)
            saved_html[i] = *html_options[i];
        main_menu_set_session_ops(&fake_ops);
        ASSERT_TRUE(s.open(60, 25));
    }
    void TearDown() override
    {
        s.close();
        run_deferred_calls();
        main_menu_set_session_ops(nullptr);
        anonymous = saved_anonymous;
        max_connections = saved_max;
        retries = saved_retries;
        receive_timeout = saved_timeout;
        memory_cache_size = saved_cache;
        format_cache_size = saved_formats;
        http_referer = saved_referer;
        http_bugs = saved_bugs;
        std::memcpy(user_agent, saved_agent, sizeof saved_agent);
        for (int i = 0; i < 10; i++)
            *html_options[i] = saved_html[i];
        leak_checked::TearDown();
    }

    window *top() const { return list_entry<window>(s.term()->windows.next); }
    menu *top_menu() const
    {
        return top()->handler == menu_handler ? static_cast<menu *>(top()->data)
                                              : nullptr;
    }
    dialog_data *top_dialog() const
    {
        return top()->handler == dialog_handler
                   ? static_cast<dialog_data *>(top()->data)
                   : nullptr;
    }
    std::string title() const
    {
        dialog_data *d = top_dialog();
        return d ? ui_text(s.term(), d->dlg->title) : "";
    }
    // Replaces the text of the focused field.
    void retype(const std::string &text)
    {
        s.key(KEY_END);
        for (int i = 0; i < 8; i++)
            s.key(KEY_BS);
        s.type(text);
    }
    void tabs(int n)
    {
        for (int i = 0; i < n; i++)
            s.key(KEY_TAB);
    }
};

} // namespace

TEST_F(mainmenu_test, every_menu_in_every_mode)
{
    struct {
        const char *golden;
        int anonymous;
        int environment;
        char title_key; // 0: the bar opens with File.
    } const cases[] = {
        {"mainmenu_file", 0, 0, 0},
        {"mainmenu_file_xwin", 0, ENV_XWIN, 0},
        {"mainmenu_file_anonymous", 1, 0, 0},
        {"mainmenu_view", 0, 0, 'v'},
        {"mainmenu_view_anonymous", 1, 0, 'v'},
        {"mainmenu_setup", 0, 0, 's'},
        {"mainmenu_setup_anonymous", 1, 0, 's'},
        {"mainmenu_help", 0, 0, 'h'},
        {"mainmenu_help_anonymous", 1, 0, 'h'},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.golden);
        anonymous = tc.anonymous;
        s.term()->environment = tc.environment;
        activate_main_menu(s.term(), &ses, tc.title_key ? -1 : 0);
        if (tc.title_key)
            s.key(tc.title_key);
        s.expect_screen(tc.golden);
        s.key(KEY_ESC);
        s.key(KEY_ESC);
        EXPECT_EQ(top(), term_root_window(s.term()));
    }
}

TEST_F(mainmenu_test, no_menu_has_two_entries_with_one_hot_key)
{
    for (int anon = 0; anon < 2; anon++)
        for (int env : {0, static_cast<int>(ENV_XWIN)})
            for (int title : {0, 1, 4, 5}) {
                SCOPED_TRACE("anonymous " + std::to_string(anon) + " env " +
                             std::to_string(env) + " title " +
                             std::to_string(title));
                anonymous = anon;
                s.term()->environment = env;
                activate_main_menu(s.term(), &ses, title);
                menu *m = top_menu();
                ASSERT_NE(m, nullptr);
                std::set<std::string> letters;
                for (int i = 0; i < m->ni; i++) {
                    const menu_item &it = m->items[i];
                    if (it.hotkey.string == MENU_BAR)
                        continue;
                    std::string key = ui_text(s.term(), it.hotkey);
                    ASSERT_EQ(key.size(), 1u) << ui_text(s.term(), it.text);
                    EXPECT_TRUE(letters.insert(key).second)
                        << key << " twice, at " << ui_text(s.term(), it.text);
                    // The letter must be one that the entry's text shows.
                    std::string text = ui_text(s.term(), it.text);
                    EXPECT_NE(text.find_first_of(
                                  key + static_cast<char>(key[0] + 32)),
                              std::string::npos)
                        << text;
                }
                s.key(KEY_ESC);
                s.key(KEY_ESC);
            }
}

TEST_F(mainmenu_test, view_link_download_and_save_entries_reach_the_session)
{
    for (char k : {'s', 'b', 'n', 'p', 'i', 'f', 'h'}) {
        activate_main_menu(s.term(), &ses, -1);
        s.key('v');
        s.key(k);
    }
    activate_main_menu(s.term(), &ses, -1);
    s.key('l');
    activate_main_menu(s.term(), &ses, -1);
    s.key('d');
    for (char k : {'v', 'd'}) {
        activate_main_menu(s.term(), &ses, 0);
        s.key(k);
    }
    activate_main_menu(s.term(), &ses, 0);
    s.key('u');
    EXPECT_EQ(title(), "Save URL");
    s.type("http://h/file");
    s.key(KEY_ENTER);
    EXPECT_EQ(ses.calls, (std::vector<std::string>{
                             "search 1", "search -1", "find 1", "find -1",
                             "info", "zoom", "toggle", "links", "downloads",
                             "save", "save text", "save http://h/file"}));
    history_free(&goto_url_history);
    s.key(KEY_ESC);
    // A bare terminal has no links or downloads to show.
    activate_main_menu(s.term(), nullptr, -1);
    EXPECT_EQ(s.row(0).find("Link"), std::string::npos);
    EXPECT_EQ(s.row(0).find("Downloads"), std::string::npos);
    s.key(KEY_ESC);
}

TEST_F(mainmenu_test, new_window_entry_follows_the_ways_to_open_one)
{
    struct {
        int ways;
        const char *row; // The entry as File shows it; "" for none.
        bool menu_stays;
    } const cases[] = {
        {0, "", true}, // N names nothing: File stays.
        {1, "│ New window                  │", false},
        {2, "│ New window                > │", true},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.ways);
        fake_window_ways = tc.ways;
        ses.calls.clear();
        activate_main_menu(s.term(), &ses, 0);
        bool shown = false;
        for (int y = 0; y < 25; y++)
            if (s.row(y).find("New window") != std::string::npos) {
                EXPECT_NE(s.row(y).find(tc.row), std::string::npos) << s.row(y);
                shown = true;
            }
        EXPECT_EQ(shown, tc.ways > 0);
        s.key('n');
        EXPECT_EQ(ses.calls.size(), tc.ways ? 1u : 0u);
        // With several ways the entry keeps File open for the menu of ways.
        EXPECT_EQ(top_menu() != nullptr, tc.menu_stays);
        s.key(KEY_ESC);
        s.key(KEY_ESC);
    }
    fake_window_ways = 1;
}

TEST_F(mainmenu_test, history_submenus_list_newest_first_and_go_n_steps)
{
    ses.back = {"http://h/3", "http://h/2", "http://h/1"};
    activate_main_menu(s.term(), &ses, 0);
    s.key('h');
    ASSERT_NE(top_menu(), nullptr);
    EXPECT_EQ(top_menu()->ni, 3);
    s.expect_screen("mainmenu_history");
    s.key(KEY_DOWN);
    s.key(KEY_DOWN);
    s.key(KEY_ENTER);
    // Forward: nothing there, a line that cannot be chosen.
    activate_main_menu(s.term(), &ses, 0);
    s.key('t');
    ASSERT_NE(top_menu(), nullptr);
    EXPECT_NE(s.row(top_menu()->y + 1).find("No history"), std::string::npos);
    s.key(KEY_ENTER);
    EXPECT_NE(top_menu(), nullptr);
    s.key(KEY_ESC);
    s.key(KEY_ESC);
    s.key(KEY_ESC);
    ses.forward = {"http://h/4"};
    activate_main_menu(s.term(), &ses, 0);
    s.key('t');
    s.key(KEY_ENTER);
    // Reload and Go back from their hot keys.
    activate_main_menu(s.term(), &ses, 0);
    s.key('r');
    activate_main_menu(s.term(), &ses, 0);
    s.key('b');
    EXPECT_EQ(ses.calls, (std::vector<std::string>{"back 3", "forward 1",
                                                   "reload", "back 1"}));
    EXPECT_EQ(top(), term_root_window(s.term()));
}

TEST_F(mainmenu_test, go_to_url_box_opens_the_typed_url_and_keeps_it)
{
    history_free(&goto_url_history);
    activate_main_menu(s.term(), &ses, 0);
    s.key('g');
    EXPECT_EQ(title(), "Go to URL");
    s.type("http://example.test/");
    s.key(KEY_ENTER);
    EXPECT_EQ(ses.calls, (std::vector<std::string>{"go http://example.test/"}));
    EXPECT_EQ(goto_url_history.count, 1);
    free_history_lists();
    EXPECT_EQ(goto_url_history.count, 0);
}

TEST_F(mainmenu_test, network_numbers_apply_on_ok_and_are_checked)
{
    network_options_dialog(s.term());
    EXPECT_EQ(title(), "Network options");
    // Max connections is the third item; 17 is too many.
    tabs(2);
    retype("17");
    s.key(KEY_ENTER);
    EXPECT_EQ(title(), "Bad number");
    s.key(KEY_ENTER);
    EXPECT_EQ(title(), "Network options");
    EXPECT_EQ(top_dialog()->selected, 2);
    EXPECT_EQ(max_connections, saved_max);
    retype("16");
    // Retries takes two digits.
    tabs(2);
    retype("16");
    s.key(KEY_ENTER);
    EXPECT_EQ(top(), term_root_window(s.term()));
    EXPECT_EQ(max_connections, 16);
    EXPECT_EQ(retries, 16);
    EXPECT_EQ(receive_timeout, saved_timeout);
}

// A proxy typed with its login keeps the password out of the value: the
// dialog shows "user@host:port" when it opens again, and OK on that value
// keeps the password for the proxy; a value without the user drops it.
TEST_F(mainmenu_test, network_options_show_no_proxy_password)
{
    auto screen_has = [&](const std::string &text) {
        for (int y = 0; y < s.term()->height; y++)
            if (s.row(y).find(text) != std::string::npos)
                return true;
        return false;
    };
    network_options_dialog(s.term());
    s.type("al:s3cret@proxy.test:3128");
    s.key(KEY_ENTER);
    EXPECT_EQ(top(), term_root_window(s.term()));
    EXPECT_STREQ(http_proxy, "al@proxy.test:3128");
    const proxy_login &l = proxy_logins[PROXY_HTTP];
    EXPECT_STREQ(l.password, "s3cret");

    network_options_dialog(s.term());
    EXPECT_TRUE(screen_has("al@proxy.test:3128"));
    EXPECT_FALSE(screen_has("s3cret"));
    s.key(KEY_ENTER);
    EXPECT_STREQ(l.password, "s3cret");

    network_options_dialog(s.term());
    // Home and the three bytes of "al@" out.
    s.key(KEY_HOME);
    for (int i = 0; i < 3; i++)
        s.key(KEY_DEL);
    s.key(KEY_ENTER);
    EXPECT_STREQ(http_proxy, "proxy.test:3128");
    EXPECT_STREQ(l.password, "");
    EXPECT_FALSE(l.has_password);
    http_proxy[0] = 0;
    wipe_proxy_logins();
}

TEST_F(mainmenu_test, http_and_ftp_options_count_once_network_options_do)
{
    struct {
        bool confirm_network;
        int http10;
        const char *password;
    } const cases[] = {{false, 0, "old@"}, {true, 1, "new@"}};
    char saved_password[OPTION_STRING_SIZE];
    std::memcpy(saved_password, ftp_options.anonymous_password,
                sizeof saved_password);
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.confirm_network);
        http_bugs.http10 = 0;
        std::strcpy(user_agent, "before");
        std::strcpy(ftp_options.anonymous_password, "old@");
        network_options_dialog(s.term());
        // The HTTP options button follows the two fields, five numbers
        // and two check boxes.
        tabs(9);
        s.key(KEY_ENTER);
        ASSERT_EQ(title(), "HTTP bug workarounds");
        s.key(' '); // Use HTTP/1.0
        tabs(9);    // Browser ID
        retype("agent");
        s.key(KEY_ENTER);
        ASSERT_EQ(title(), "Network options");
        s.key(KEY_TAB); // FTP options
        s.key(KEY_ENTER);
        ASSERT_EQ(title(), "FTP options");
        retype("new@");
        s.key(KEY_ENTER);
        ASSERT_EQ(title(), "Network options");
        // Not yet: the flags and the password wait for the outer dialog.
        EXPECT_EQ(http_bugs.http10, 0);
        EXPECT_STREQ(ftp_options.anonymous_password, "old@");
        // The focus is still on the FTP options button.
        s.key(tc.confirm_network ? KEY_TAB : KEY_ESC);
        if (tc.confirm_network)
            s.key(KEY_ENTER);
        EXPECT_EQ(top(), term_root_window(s.term()));
        EXPECT_EQ(http_bugs.http10, tc.http10);
        EXPECT_STREQ(ftp_options.anonymous_password, tc.password);
        // The fields of the HTTP dialog are stored when it is confirmed.
        EXPECT_STREQ(user_agent, "agent");
    }
    std::memcpy(ftp_options.anonymous_password, saved_password,
                sizeof saved_password);
}

TEST_F(mainmenu_test, cache_size_in_kilobytes_and_save_options_read_back)
{
    temp_dir home{"menus"};
    scoped_env env;
    env.set("HOME", home.path);
    env.set("CONFIG_DIR", std::nullopt);
    get_config_home();
    ASSERT_NE(config_home, nullptr);
    // Later sessions of this process must not greet a first run.
    config_first_use = false;

    cache_options_dialog(s.term());
    EXPECT_EQ(title(), "Cache options");
    // The size must fit in bytes.
    retype("2097152");
    s.key(KEY_ENTER);
    EXPECT_EQ(title(), "Bad number");
    s.key(KEY_ENTER);
    retype("4096");
    s.key(KEY_ENTER);
    EXPECT_EQ(memory_cache_size, 4096 * 1024);

    network_options_dialog(s.term());
    tabs(4);
    retype("16");
    s.key(KEY_ENTER);
    ASSERT_EQ(retries, 16);

    activate_main_menu(s.term(), &ses, -1);
    s.key('s');
    s.key('s'); // Save options
    EXPECT_EQ(top(), term_root_window(s.term()));

    // The session's document options become the saved defaults.
    ses.prefs.margin = 4;
    activate_main_menu(s.term(), &ses, -1);
    s.key('v');
    s.key('a'); // Save html options
    EXPECT_EQ(html_margin, 4);

    memory_cache_size = 1;
    retries = 1;
    html_margin = 0;
    load_config_files();
    EXPECT_EQ(memory_cache_size, 4096 * 1024);
    EXPECT_EQ(retries, 16);
    EXPECT_EQ(html_margin, 4);
    free_config_home();
}

TEST_F(mainmenu_test, save_options_that_cannot_write_says_so)
{
    ASSERT_EQ(config_home, nullptr);
    activate_main_menu(s.term(), &ses, -1);
    s.key('s');
    s.key('s');
    EXPECT_EQ(title(), "Config error");
}

TEST_F(mainmenu_test, terminal_options_apply_on_ok_only)
{
    terminal_options *o = s.term()->spec;
    int mode = o->mode;
    for (bool ok : {false, true}) {
        SCOPED_TRACE(ok);
        terminal_options_dialog(s.term());
        ASSERT_EQ(title(), "Terminal options");
        // The dialog edits the record of this terminal's type.
        o = s.term()->spec;
        ASSERT_STREQ(o->name, "xterm");
        s.key(KEY_DOWN);
        s.key(' '); // VT 100 frames
        s.key(ok ? KEY_ENTER : KEY_ESC);
        EXPECT_EQ(o->mode, ok ? FRAMES_VT100 : mode);
    }
}

TEST_F(mainmenu_test, language_menu_switches_every_text)
{
    if (language_count() < 2)
        GTEST_SKIP() << "only one language is built in";
    ASSERT_EQ(current_language, 0);
    activate_main_menu(s.term(), &ses, -1);
    s.key('s');
    s.key('l');
    ASSERT_NE(top_menu(), nullptr);
    int built = 0;
    for (int i = 0; i < language_count(); i++)
        built += language_built(i);
    EXPECT_EQ(top_menu()->ni, built);
    EXPECT_EQ(top_menu()->selected, 0);
    s.key(KEY_DOWN);
    s.key(KEY_ENTER);
    EXPECT_EQ(current_language, 1);
    // The bar opened again shows the titles in the new language.
    activate_main_menu(s.term(), &ses, -1);
    EXPECT_NE(s.row(0).find(ui_text(s.term(), ui_ref(T_FILE))),
              std::string::npos);
    s.key(KEY_ESC);
    // English again, and the texts converted for the terminal freed.
    init_translations();
}

TEST_F(mainmenu_test, character_set_menu_sets_the_terminal_types_page)
{
    int before = s.term()->spec->charset;
    activate_main_menu(s.term(), &ses, -1);
    s.key('s');
    s.key('h');
    ASSERT_NE(top_menu(), nullptr);
    EXPECT_EQ(top_menu()->ni, CP_COUNT);
    EXPECT_EQ(top_menu()->selected, before);
    s.key(KEY_HOME);
    s.key(KEY_DOWN);
    s.key(KEY_ENTER);
    EXPECT_EQ(top(), term_root_window(s.term()));
    EXPECT_STREQ(s.term()->spec->name, "xterm");
    EXPECT_EQ(s.term()->spec->charset, 1);
}

TEST_F(mainmenu_test, mail_and_telnet_programs_are_stored_on_ok_only)
{
    for (bool ok : {false, true}) {
        SCOPED_TRACE(ok);
        mail_telnet_dialog(s.term());
        ASSERT_EQ(title(), "Mail and telnet programs");
        s.type("mutt %");
        s.key(KEY_TAB);
        s.type("telnet %");
        s.key(ok ? KEY_ENTER : KEY_ESC);
        EXPECT_STREQ(prog_for_system(&mailto_prog), ok ? "mutt %" : "");
        EXPECT_STREQ(prog_for_system(&telnet_prog), ok ? "telnet %" : "");
        EXPECT_STREQ(prog_for_system(&tn3270_prog), "");
    }
    types_free();
}

TEST_F(mainmenu_test, html_options_edit_a_copy_the_session_takes_on_ok)
{
    ses.prefs.tables = 1;
    ses.prefs.margin = 3;
    ses.prefs.assume_codepage = 0;
    activate_main_menu(s.term(), &ses, -1);
    s.key('v');
    s.key('o');
    ASSERT_EQ(title(), "Html options");
    s.expect_screen("mainmenu_html_options");
    s.key(' '); // Display tables
    tabs(5);
    retype("7");
    s.key(KEY_TAB);
    s.key(KEY_ENTER); // Default codepage
    ASSERT_NE(top_menu(), nullptr);
    s.key(KEY_DOWN);
    s.key(KEY_ENTER);
    ASSERT_EQ(title(), "Html options");
    EXPECT_TRUE(ses.calls.empty());
    s.key(KEY_TAB); // Off the button, which Enter would press again.
    s.key(KEY_ENTER);
    EXPECT_EQ(ses.calls, (std::vector<std::string>{"options"}));
    EXPECT_EQ(ses.prefs.tables, 0);
    EXPECT_EQ(ses.prefs.margin, 7);
    EXPECT_EQ(ses.prefs.assume_codepage, 1);
    // Cancel changes nothing.
    html_options_dialog(s.term(), &ses);
    s.key(' ');
    s.key(KEY_ESC);
    EXPECT_EQ(ses.calls.size(), 1u);
    EXPECT_EQ(ses.prefs.tables, 0);
}

TEST_F(mainmenu_test, about_keys_and_copying_boxes)
{
    activate_main_menu(s.term(), &ses, -1);
    s.key('h');
    s.key('a');
    s.expect_screen("mainmenu_about");
    s.key(KEY_ENTER);
    for (char k : {'k', 'c'}) {
        activate_main_menu(s.term(), &ses, -1);
        s.key('h');
        s.key(k);
        EXPECT_EQ(title(), k == 'k' ? "Keys" : "Copying");
        s.key(KEY_ESC);
    }
    EXPECT_EQ(top(), term_root_window(s.term()));
}

TEST_F(mainmenu_test, users_manual_opens_the_running_programs_manual)
{
    unsigned char *exe = executable_path();
    ASSERT_NE(exe, nullptr);
    unsigned char *url = manual_url(as_chars(exe));
    mem_free(exe);
    ASSERT_NE(url, nullptr);
    std::string expected = "go " + std::string(as_chars(url));
    mem_free(url);
    activate_main_menu(s.term(), &ses, -1);
    s.key('h');
    s.key('m');
    EXPECT_EQ(ses.calls, (std::vector<std::string>{expected}));
    EXPECT_EQ(top(), term_root_window(s.term()));
}

// Where the manual is looked for, from the program's own path: beside an
// installed program, else in the source tree it was built in (known by
// the manual's template), else the installed place, which then opens as
// a missing file.
class manual_url_test : public leak_checked {};

TEST_F(manual_url_test, installed_then_source_tree_then_the_installed_place)
{
    temp_dir t("manual-url");
    char buf[PATH_MAX];
    ASSERT_NE(realpath(t.path.c_str(), buf), nullptr);
    const std::string root = buf;
    struct {
        const char *program;
        std::vector<std::string> files;
        const char *manual; // "" for none: the place of an installed one.
    } const cases[] = {
        {"/usr/bin/zemta",
         {"/usr/share/doc/zemta/manual.html"},
         "/usr/share/doc/zemta/manual.html"},
        {"/src/build/release/zemta",
         {"/src/doc/manual.html", "/src/doc/manual.html.in"},
         "/src/doc/manual.html"},
        {"/src/obj/zemta",
         {"/src/doc/manual.html", "/src/doc/manual.html.in"},
         "/src/doc/manual.html"},
        // Both: the installed copy is the one that goes with the program.
        {"/both/bin/zemta",
         {"/both/share/doc/zemta/manual.html", "/both/doc/manual.html",
          "/both/doc/manual.html.in"},
         "/both/share/doc/zemta/manual.html"},
        // A doc/manual.html that is no source tree's is not taken.
        {"/opt/x/bin/zemta", {"/opt/doc/manual.html"}, ""},
        // A directory of that name is no manual.
        {"/dir/bin/zemta", {"/dir/share/doc/zemta/manual.html/"}, ""},
        {"/none/bin/zemta", {}, ""},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.program);
        for (const std::string &f : tc.files) {
            std::string path = root + f;
            std::filesystem::create_directories(
                std::filesystem::path(path).parent_path());
            if (path.back() != '/')
                std::ofstream(path) << "<title>Manual</title>";
        }
        std::string program = root + tc.program;
        std::string dir = program.substr(0, program.rfind('/'));
        std::string expected = *tc.manual ? root + tc.manual
                                          : dir.substr(0, dir.rfind('/')) +
                                                "/share/doc/zemta/manual.html";
        unsigned char *url = manual_url(program.c_str());
        ASSERT_NE(url, nullptr);
        EXPECT_EQ(as_chars(url), "file://" + expected);
        mem_free(url);
    }
    // A program at the root, or one whose place is not known, still gets a
    // URL to say there is no such file with.
    for (const char *program :
         {"/zemta", "zemta", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(program ? program : "unknown");
        unsigned char *url = manual_url(program);
        ASSERT_NE(url, nullptr);
        std::string u = as_chars(url);
        mem_free(url);
        EXPECT_EQ(u.rfind("file:///", 0), 0u) << u;
        EXPECT_TRUE(u.ends_with("/share/doc/zemta/manual.html")) << u;
        EXPECT_EQ(u.find("//", 7), std::string::npos) << u;
        if (program && program[0] == '/') {
            EXPECT_EQ(u, "file:///share/doc/zemta/manual.html");
        }
    }
    // Out of memory at any step: no URL, and nothing left behind.
    std::string program = root + "/src/build/release/zemta";
    unsigned char *url = nullptr;
    for_each_allocation_failure(
        [&] { url = manual_url(program.c_str()); },
        [&] {
            if (!url)
                return;
            EXPECT_EQ(as_chars(url), "file://" + root + "/src/doc/manual.html");
            mem_free(url);
            url = nullptr;
        });
}

TEST_F(mainmenu_test, exit_asks_the_session_or_closes_a_bare_terminal)
{
    activate_main_menu(s.term(), &ses, 0);
    s.key('x');
    EXPECT_EQ(ses.calls, (std::vector<std::string>{"exit 0"}));
    EXPECT_TRUE(s.alive());
    // Without a session nothing would be lost.
    activate_main_menu(s.term(), nullptr, 0);
    s.key('x');
    run_deferred_calls();
    EXPECT_FALSE(s.alive());
}

namespace {

bool
run_for_ms(int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    return run_loop_until(
        [] {}, [&] { return std::chrono::steady_clock::now() > end; });
}

} // namespace

TEST_F(mainmenu_test, information_boxes_refresh_in_place_and_go_cleanly)
{
    int timers = event_loop_info(INFO_TIMERS);
    memory_info_box(s.term());
    EXPECT_EQ(title(), "Memory info");
    window *box = top();
    std::string first = s.screen_text();
    EXPECT_EQ(first.find("difference"), std::string::npos);
    ASSERT_TRUE(run_for_ms(250));
    // The box now compares with the number it showed before.
    EXPECT_NE(s.screen_text().find("difference"), std::string::npos);

    resource_info_box(s.term());
    EXPECT_EQ(title(), "Resources");
    EXPECT_NE(s.screen_text().find("Formatted document cache:"),
              std::string::npos);
    message_box(s.term(), nullptr, plain_ref("Above"), ALIGN_CENTER,
                {plain_ref("on top")}, nullptr,
                {{ui_ref(T_OK), nullptr, BUTTON_ENTER | BUTTON_ESC}});
    window *above = top();
    ASSERT_TRUE(run_for_ms(250));
    // Refreshing boxes below stay below.
    EXPECT_EQ(top(), above);
    EXPECT_EQ(title(), "Above");
    s.key(KEY_ENTER);
    ASSERT_EQ(title(), "Resources");
    s.key(KEY_ENTER);
    EXPECT_EQ(top(), box);
    EXPECT_EQ(event_loop_info(INFO_TIMERS), timers + 1);
    // The terminal goes with the box open: its timer goes too.
    s.close();
    EXPECT_EQ(event_loop_info(INFO_TIMERS), timers);
    ASSERT_TRUE(run_for_ms(150));
}

TEST_F(mainmenu_test, menus_and_dialogs_survive_each_failing_allocation)
{
    ses.back = {"http://h/2", "http://h/1"};
    terminal *term = s.term();
    window *root = term_root_window(term);
    // Opens everything, then closes whatever came up, top first.
    auto scenario = [&] {
        activate_main_menu(term, &ses, 0);
        menu *m = top_menu();
        if (m && m->ni > 2)
            m->items[2].func(term, m->items[2].data, m->data); // History
        terminal_options_dialog(term);
        network_options_dialog(term);
        if (dialog_data *d = top_dialog())
            if (d->dlg->title.number == T_NETWORK_OPTIONS)
                d->items[9].item->fn(d, &d->items[9]); // HTTP options
        cache_options_dialog(term);
        mail_telnet_dialog(term);
        html_options_dialog(term, &ses);
        resource_info_box(term);
        memory_info_box(term);
        open_url_dialog(term, &ses, as_bytes("http://h/"));
        while (top() != root)
            window_delete(top());
    };
    // Once first, so that what is made once and kept (the record of the
    // terminal's type, caches of drawing) is there before counting.
    scenario();
    int timers = event_loop_info(INFO_TIMERS);
    for_each_allocation_failure(scenario, [&] {
        EXPECT_EQ(top(), root);
        EXPECT_EQ(event_loop_info(INFO_TIMERS), timers);
    });
    terminal_options_free_all();
    types_free(); // The program lists keep an entry once asked.
}
