// Option readers and writers and the command-line parser, in process.
#include "config/default.h"
#include "core/main.h"
#include "support/leak_check.h"
#include "terminal/terminal.h"

#include <string>
#include <vector>

namespace {

// Saves the option variables a test may change and puts them back.
class option_test : public leak_checked {
  protected:
    // These initialisers run when the fixture is constructed, before the test body, so they hold
    // the values from before the test. A test that changes a variable not listed here has to put
    // it back itself.
    int saved_dump_mode = dump_mode;
    int saved_no_connect = no_connect;
    int saved_cache = memory_cache_size;
    int saved_retries = retries;
    int saved_max_connections = max_connections;
    int saved_margin = html_margin;
    int saved_codepage = html_assume_codepage;
    // Copies the text, because user_agent is an array that tests overwrite in place.
    std::string saved_user_agent = user_agent;

    // GoogleTest calls this even when an ASSERT has ended the test body early, so the values are
    // restored on that path too.
    void TearDown() override
    {
        dump_mode = saved_dump_mode;
        no_connect = saved_no_connect;
        memory_cache_size = saved_cache;
        retries = saved_retries;
        max_connections = saved_max_connections;
        html_margin = saved_margin;
        html_assume_codepage = saved_codepage;
        // The "%s" keeps a percent sign in the saved text from being taken as a format.
        snprintf(user_agent, sizeof user_agent, "%s", saved_user_agent.c_str());
        leak_checked::TearDown();
    }
};

// parse_command_line on `args` (argv[0] is added); the URL or "<fail>",
// with what it printed on stderr.
struct parse_result {
    // Empty means that parsing succeeded without a URL; only a null result from the parser becomes
    // "<fail>".
    std::string url;
    std::string err;
};

parse_result
parse(std::vector<std::string> args)
{
    // Must come before the pointers are collected: inserting moves the strings, and earlier
    // pointers to them would dangle.
    args.insert(args.begin(), "zemta");
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    // The terminating null that argv has by convention. It is not counted in argc, which is taken
    // from args.
    argv.push_back(nullptr);
    ::testing::internal::CaptureStderr();
    const char *url =
        parse_command_line(static_cast<int>(args.size()), argv.data());
    parse_result r;
    r.url = url ? url : "<fail>";
    // Ends the capture begun above. GoogleTest allows one stderr capture at a time, so each call
    // of parse has to finish its own.
    r.err = ::testing::internal::GetCapturedStderr();
    return r;
}

// Finds an option by its configuration-file name in any table. The list of tables ends with a null
// pointer, a table with a row that has neither name. A row with only a command-line name is
// skipped but does not end the search. The result points into the table itself, or is null when no
// row matches.
const option_desc *
config_row(const char *name)
{
    for (int t = 0; option_tables[t]; t++)
        for (const option_desc *row = option_tables[t];
             row->cmd_name || row->cfg_name; row++)
            if (row->cfg_name && std::string(row->cfg_name) == name)
                return row;
    return nullptr;
}

} // namespace

TEST_F(option_test, read_token_splits_quotes_and_escapes)
{
    // Quotes group characters and may open in the middle of a token: x"y z"w is the single token
    // "xy zw". A pair of empty quotes gives one empty token, whereas empty or blank text gives
    // none. A backslash at the very end is dropped.
    struct {
        const char *text;
        std::vector<std::string> tokens;
    } const cases[] = {
        {"", {}},
        {" \t ", {}},
        {"a b", {"a", "b"}},
        {"\"My Agent\"", {"My Agent"}},
        {"a\\\"b", {"a\"b"}},
        {"x\"y z\"w  next", {"xy zw", "next"}},
        {"\"\"", {""}},
        {"back\\\\slash", {"back\\slash"}},
        {"\ttab\tsep", {"tab", "sep"}},
        {"trailing\\", {"trailing"}},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.text);
        const unsigned char *cursor = as_bytes(tc.text);
        std::vector<std::string> got;
        // Each call moves the cursor past one token, and null ends the loop. An empty token is a
        // non-null pointer to "", so it is still collected. The caller owns each token and frees
        // it after copying.
        while (unsigned char *t = read_token(&cursor)) {
            got.emplace_back(as_chars(t));
            mem_free(t);
        }
        EXPECT_EQ(got, tc.tokens);
    }
}

TEST_F(option_test, read_number_suffixes_limits_and_errors)
{
    // Two rows with different limits: the first takes values up to the largest int, the second
    // refuses 0 and 17 but takes 16.
    const option_desc *row = config_row("memory_cache_size");
    const option_desc *small = config_row("max_connections");
    ASSERT_TRUE(row && small);
    struct {
        const option_desc *row;
        const char *value;
        const char *error; // nullptr: accepted
        // Compared only when no error is expected. Suffixes count in units of 1024, in either
        // case: "3k" is 3 * 1024 = 3072 and "2M" is 2 * 1024 * 1024 = 2097152.
        int stored;
    } const cases[] = {
        {row, "2M", nullptr, 2097152},
        {row, "4m", nullptr, 4194304},
        {row, "3k", nullptr, 3072},
        {row, "123", nullptr, 123},
        {row, "  77  ", nullptr, 77},
        {row, "99999999M", nullptr, 2147483647}, // Saturates.
        {row, "99999999999999999999M", nullptr, 2147483647},
        {row, "", "Missing argument", 0},
        {row, "12x", "Number expected", 0},
        {row, "k", "Number expected", 0},
        {row, "-1", "Out of range", 0},
        {small, "0", "Out of range", 0},
        {small, "17", "Out of range", 0},
        {small, "16", nullptr, 16},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.value);
        // The sentinel written next is no case's expected result, so finding it afterwards shows
        // that a refused value never reached the variable.
        int *var = static_cast<int *>(tc.row->variable);
        *var = -12345;
        const char *error = tc.row->read_config(tc.row, as_bytes(tc.value));
        if (tc.error) {
            ASSERT_NE(error, nullptr);
            EXPECT_STREQ(error, tc.error);
            EXPECT_EQ(*var, -12345);
        } else {
            EXPECT_EQ(error, nullptr);
            EXPECT_EQ(*var, tc.stored);
        }
    }
}

TEST_F(option_test, read_string_takes_one_token_within_its_size)
{
    const option_desc *row = config_row("user_agent");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->read_config(row, as_bytes("\"My Agent\"")), nullptr);
    EXPECT_STREQ(user_agent, "My Agent");
    EXPECT_EQ(row->read_config(row, as_bytes("a b")), nullptr);
    EXPECT_STREQ(user_agent, "a");
    EXPECT_EQ(row->read_config(row, as_bytes("   ")), nullptr);
    EXPECT_STREQ(user_agent, "a"); // No token: nothing happens.

    // The size includes the terminating zero, so the longest accepted value has one character
    // less.
    std::string longest(OPTION_STRING_SIZE - 1, 'x');
    EXPECT_EQ(row->read_config(row, as_bytes(longest.c_str())), nullptr);
    EXPECT_EQ(std::string(user_agent), longest);
    std::string too_long(OPTION_STRING_SIZE, 'y');
    EXPECT_STREQ(row->read_config(row, as_bytes(too_long.c_str())),
                 "String too long");
    // The refused string left the previous value whole, not cut short or overwritten in part.
    EXPECT_EQ(std::string(user_agent), longest);
}

TEST_F(option_test, writers_give_lines_the_readers_read_back)
{
    // The writers append to this one string, so the text expected below is their four lines in
    // call order. Each line begins with its line break rather than ending with one.
    int len;
    unsigned char *s = str_new(&len);
    ASSERT_NE(s, nullptr);
    memory_cache_size = 4194304;
    config_row("memory_cache_size")
        ->write_config(config_row("memory_cache_size"), &s, &len);
    // 2048 is 2 * 1024 and comes out as "2k"; 4194304 above comes out as "4M", not "4096k".
    retries = 2048;
    config_row("retries")->write_config(config_row("retries"), &s, &len);
    snprintf(user_agent, sizeof user_agent, "say \"hi\" \\ bye");
    config_row("user_agent")->write_config(config_row("user_agent"), &s, &len);
    // Nothing in this test sets the language, so the expected line relies on English being the
    // current one.
    config_row("language")->write_config(config_row("language"), &s, &len);
    EXPECT_EQ(std::string(as_chars(s)),
              "\r\nmemory_cache_size 4M"
              "\r\nretries 2k"
              "\r\nuser_agent \"say \\\"hi\\\" \\\\ bye\""
              "\r\nlanguage \"English\"");

    // The quoted value reads back to the same string.
    std::string value = as_chars(s);
    // 11 is the length of "user_agent " with its blank, so the value starts at the opening quote.
    // The carriage return that begins the language line then ends it.
    value = value.substr(value.find("user_agent ") + 11);
    value = value.substr(0, value.find('\r'));
    // Cleared so that the comparison below can only succeed if the reader stored the value again.
    user_agent[0] = 0;
    EXPECT_EQ(
        config_row("user_agent")
            ->read_config(config_row("user_agent"), as_bytes(value.c_str())),
        nullptr);
    EXPECT_STREQ(user_agent, "say \"hi\" \\ bye");
    mem_free(s);
}

TEST_F(option_test, command_line_cases)
{
    // Option names match with one dash or two and in any case. Repeating -dump is harmless, while
    // combining it with -source is an error. A second plain argument is reported as an unknown
    // option, and -lookup takes exactly one parameter.
    struct {
        std::vector<std::string> args;
        std::string url;
        std::string err;
    } const cases[] = {
        {{}, "", ""},
        {{"http://x/"}, "http://x/", ""},
        {{"--dump", "u"}, "u", ""},
        {{"-DUMP", "u"}, "u", ""},
        {{"-dump", "-dump", "u"}, "u", ""},
        {{"-dump", "-source"},
         "<fail>",
         "Error parsing option -source: Can't use both -dump and -source\n"},
        {{"-max-connections", "0"},
         "<fail>",
         "Error parsing option -max-connections: Out of range\n"},
        {{"-retries"},
         "<fail>",
         "Error parsing option -retries: Parameter expected\n"},
        {{"a", "b"}, "<fail>", "Unknown option b\n"},
        {{"-no-such-option"}, "<fail>", "Unknown option -no-such-option\n"},
        {{"-"}, "<fail>", "Unknown option -\n"},
        {{"-lookup", "a", "b"},
         "<fail>",
         "Error parsing option -lookup: Too many parameters\n"},
        {{"-lookup"},
         "<fail>",
         "Error parsing option -lookup: Parameter expected\n"},
        {{"-html-margin", "12"},
         "<fail>",
         "Error parsing option -html-margin: Out of range\n"},
        {{"-language", "Klingon"},
         "<fail>",
         "Error parsing option -language: Unknown language\n"},
        {{"-language", "english", "u"}, "u", ""},
        {{"-assume-codepage", "no-such-page"},
         "<fail>",
         "Error parsing option -assume-codepage: Unknown codepage\n"},
        {{"-html-assume-codepage", "koi8-r"}, "", ""},
    };
    for (const auto &tc : cases) {
        std::string joined;
        for (const auto &a : tc.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        // Parsing writes to globals. The reset makes a -dump and -source conflict depend on the
        // row's own arguments, not on a mode left by an earlier row.
        dump_mode = DUMP_MODE_NONE;
        parse_result r = parse(tc.args);
        EXPECT_EQ(r.url, tc.url);
        EXPECT_EQ(r.err, tc.err);
        EXPECT_EQ(cmdline_finished, -1);
    }
}

TEST_F(option_test, command_line_sets_the_variables)
{
    dump_mode = DUMP_MODE_NONE;
    // No argument below names this option, so the 1 expected afterwards has to be a side effect of
    // parsing the others.
    no_connect = 0;
    parse_result r =
        parse({"-memory-cache-size", "2M", "-source", "-html-margin", "0",
               "--user-agent", "a b", "file"});
    EXPECT_EQ(r.url, "file");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(memory_cache_size, 2097152);
    EXPECT_EQ(dump_mode, DUMP_MODE_SOURCE);
    EXPECT_EQ(no_connect, 1);
    EXPECT_EQ(html_margin, 0);
    // One shell argument with a blank: the reader takes its first token.
    EXPECT_STREQ(user_agent, "a");
}

TEST_F(option_test, failed_value_is_given_back_and_nothing_changes)
{
    retries = 3;
    parse_result r = parse({"-retries", "lots"});
    EXPECT_EQ(r.url, "<fail>");
    // The parser supplies the prefix with the option as typed; the reason is the same text the
    // number reader returns for a bad configuration value.
    EXPECT_EQ(r.err, "Error parsing option -retries: Number expected\n");
    EXPECT_EQ(retries, 3);
}

// Checks the values the variables hold at this moment, so it depends on the other tests restoring
// what they change.
TEST(option_tables, every_row_is_consistent)
{
    // Names are unique within their kind, numbers admit their default, and
    // the command-line names of the HTML rows follow their keywords.
    std::vector<std::string> cmd, cfg;
    // The name lists span all tables, so a name repeated in two different tables fails as well.
    for (int t = 0; option_tables[t]; t++) {
        for (const option_desc *row = option_tables[t];
             row->cmd_name || row->cfg_name; row++) {
            SCOPED_TRACE(row->cmd_name ? row->cmd_name : row->cfg_name);
            if (row->cmd_name) {
                EXPECT_EQ(std::count(cmd.begin(), cmd.end(), row->cmd_name), 0);
                cmd.emplace_back(row->cmd_name);
            }
            if (row->cfg_name) {
                EXPECT_EQ(std::count(cfg.begin(), cfg.end(), row->cfg_name), 0);
                cfg.emplace_back(row->cfg_name);
            }
            // Only for these rows is the variable known to be an int with limits; other rows must
            // not go through the cast below.
            if (row->read_config == read_number) {
                int v = *static_cast<int *>(row->variable);
                EXPECT_GE(v, row->min);
                EXPECT_LE(v, row->max);
            }
        }
    }
}

TEST_F(option_test, keyword_rows_reach_the_module_that_registered_them)
{
    // After the start-up's registrations, no keyword row is passed over:
    // each one's module refuses a line with no value.
    for (int t = 0; option_tables[t]; t++) {
        for (const option_desc *row = option_tables[t];
             row->cmd_name || row->cfg_name; row++) {
            if (row->read_config != read_keyword)
                continue;
            SCOPED_TRACE(row->cfg_name);
            const char *error = row->read_config(row, as_bytes(""));
            EXPECT_NE(error, nullptr);
            // Null is mapped to "" because EXPECT_STRNE treats null and "" as different and would
            // pass.
            EXPECT_STRNE(error ? error : "", "");
        }
    }

    // A record registered again under the same name replaces the first,
    // and its lines are written where the row stands in the table.
    static std::string seen;
    // Static, so that the registered address stays valid after this scope. The lambdas become
    // plain function pointers and cannot capture, which is why `seen` is static too.
    static constexpr config_keyword stand_in = {
        .name = "terminal",
        .read =
            [](const option_desc *, const unsigned char *value) {
                seen = as_chars(value);
                // The cast gives the lambda the return type const char *, which a bare nullptr
                // would not.
                return static_cast<const char *>(nullptr);
            },
        .write =
            [](const option_desc *row, unsigned char **s, int *len) {
                start_config_line(row, s, len);
                str_add(s, len, "here");
            },
    };
    auto parse_line = [](const std::string &line) {
        parse_config_text("k.cfg", as_bytes(line.c_str()),
                          static_cast<int>(line.size()));
    };
    config_register_keyword(&stand_in);
    parse_line("terminal \"vt\" 1 0 0 x");
    int len;
    unsigned char *text = config_file_text(main_option_table, &len);
    register_modules();
    ASSERT_NE(text, nullptr);
    std::string written = as_chars(text);
    mem_free(text);
    EXPECT_EQ(seen, "\"vt\" 1 0 0 x");
    std::size_t at = written.find("\r\nterminal here\r\n");
    EXPECT_NE(at, std::string::npos) << written;
    // If the user_agent line were missing, find would give npos, the largest value, and this would
    // fail too.
    EXPECT_LT(written.find("\r\nuser_agent "), at);
    EXPECT_EQ(terminal_options_get("vt"), &default_terminal_options);
    parse_line("terminal \"vt\" 1 0 0 cp437"); // The module's own again.
    EXPECT_NE(terminal_options_get("vt"), &default_terminal_options);
    terminal_options_free_all();
}

// A proxy option's value is taken apart: the variable keeps the proxy and
// the user as written, the login the user and password decoded.
TEST_F(option_test, proxy_values_give_their_login)
{
    struct {
        const char *value, *variable, *user, *password;
        int has_password;
    } const cases[] = {
        {"p.test:3128", "p.test:3128", "", "", 0},
        {"bob:pw@p.test:3128", "bob@p.test:3128", "bob", "pw", 1},
        {"b%40b:p%3Aw%25@p.test:3128", "b%40b@p.test:3128", "b@b", "p:w%", 1},
        // An "@" left unescaped in the password: a host has none.
        {"bob:p@ss@p.test:3128", "bob@p.test:3128", "bob", "p@ss", 1},
        {"HTTP://bob:pw@p.test:3128/", "bob@p.test:3128", "bob", "pw", 1},
        {"bob:@p.test", "bob@p.test", "bob", "", 1},
        {"bob@p.test:3128", "bob@p.test:3128", "bob", "", 0},
        {"u:p@[::1]:3128", "u@[::1]:3128", "u", "p", 1},
        {"", "", "", "", 0},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.value);
        EXPECT_EQ(set_proxy_option(PROXY_FTP, as_bytes(tc.value)), nullptr);
        const proxy_login &l = proxy_logins[PROXY_FTP];
        EXPECT_STREQ(ftp_proxy, tc.variable);
        EXPECT_STREQ(l.user, tc.user);
        EXPECT_STREQ(l.password, tc.password);
        EXPECT_EQ(l.has_password, tc.has_password);
        // The stored user keeps its escapes, so the first "@" in the variable is the one before
        // the host.
        EXPECT_STREQ(proxy_host_port(ftp_proxy),
                     std::strchr(tc.variable, '@')
                         ? std::strchr(tc.variable, '@') + 1
                         : tc.variable);
    }
    // A value longer than the option is refused and changes nothing.
    std::string long_value(OPTION_STRING_SIZE, 'x');
    EXPECT_NE(set_proxy_option(PROXY_FTP, as_bytes(long_value.c_str())),
              nullptr);
    // Still empty from the table's last row, which the refused value did not replace.
    EXPECT_STREQ(ftp_proxy, "");
    // The fixture saves no proxy state, so the test clears the logins itself.
    wipe_proxy_logins();
}
