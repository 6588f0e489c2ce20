// config/default.cpp: the option tables, their readers and writers, the
// command line and the usage text.
#include "config/default.h"

#include "core/main.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <netdb.h>
#include <pwd.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

int anonymous;
int async_dns = 1;
int base_session;
char download_dir[OPTION_STRING_SIZE] = "./";
int download_utime;
int dump_width = 80;
int format_cache_size = 5;
char ftp_proxy[OPTION_STRING_SIZE];
char http_proxy[OPTION_STRING_SIZE];
int http_referer;
char fake_referer[OPTION_STRING_SIZE];
int keep_unhistory;
int max_connections = 10;
int max_connections_to_host = 2;
int max_document_size = 268435456;
int memory_cache_size = 1048576;
int no_connect;
int receive_timeout = 120;
int unrestartable_receive_timeout = 600;
int retries = 3;
char user_agent[OPTION_STRING_SIZE];
ftp_options_rec ftp_options = {"somebody@host.domain", 1};
http_bugs_rec http_bugs = {
    .allow_blacklist = 1,
    .bug_302_redirect = 0,
    .bug_post_no_keepalive = 0,
    .http10 = 0,
};

int html_assume_codepage;
int html_avoid_dark_on_black = 1;
int html_frames = 1;
int html_hard_assume;
int html_images;
int html_margin = 3;
int html_numbered_links;
int html_tables = 1;
int html_table_order;
int html_use_document_colours = 1;

rgb html_default_text = {191, 191, 191};
rgb html_default_page = {0, 0, 0};
rgb html_default_link = {0, 0, 255};
rgb html_default_visited = {255, 255, 0};

proxy_login proxy_logins[PROXY_KINDS];

int dump_mode;
int dump_codepage = -1;
int cmdline_finished = -1;
char system_name[1024];

// Error texts of the readers.
static const char ERR_PARAMETER_EXPECTED[] = "Parameter expected";
static const char ERR_MISSING_ARGUMENT[] = "Missing argument";
static const char ERR_NUMBER_EXPECTED[] = "Number expected";
static const char ERR_OUT_OF_RANGE[] = "Out of range";
static const char ERR_STRING_TOO_LONG[] = "String too long";
static const char ERR_BOTH_DUMP_MODES[] = "Can't use both -dump and -source";
static const char ERR_TOO_MANY_PARAMETERS[] = "Too many parameters";
static const char ERR_OUT_OF_MEMORY[] = "Out of memory";
// Stops the command line without a message: the option did its work.
static const char STOP_QUIETLY[] = "";

static bool
is_blank(unsigned char c)
{
    return c == ' ' || c == '\t';
}

unsigned char *
read_token(const unsigned char **cursor)
{
    const unsigned char *p = *cursor;
    while (is_blank(*p))
        p++;
    if (!*p) {
        *cursor = p;
        return nullptr;
    }
    int len;
    unsigned char *token = str_new(&len);
    if (!token)
        return nullptr;
    bool quoted = false;
    for (; *p && (quoted || !is_blank(*p)); p++) {
        if (*p == '"') {
            quoted = !quoted;
        } else if (*p == '\\' && p[1]) {
            p++;
            str_add_char(&token, &len, *p);
        } else if (*p != '\\') {
            str_add_char(&token, &len, *p);
        }
    }
    *cursor = p;
    return token;
}

// A decimal number with an optional k/K (1024) or m/M (1048576) suffix,
// saturated to the range of int. False when the text is not exactly that.
static bool
parse_number(const unsigned char *text, int *result)
{
    const unsigned char *p = text;
    bool negative = false;
    if (*p == '-' || *p == '+')
        negative = *p++ == '-';
    if (*p < '0' || *p > '9')
        return false;
    // Digits beyond the range of int only need to stay beyond it, also
    // after the suffix multiplies them.
    long long v = 0;
    constexpr long long cap = 1LL << 32;
    for (; *p >= '0' && *p <= '9'; p++)
        v = v < cap ? v * 10 + (*p - '0') : v;
    if (*p == 'k' || *p == 'K') {
        v *= 1024;
        p++;
    } else if (*p == 'm' || *p == 'M') {
        v *= 1048576;
        p++;
    }
    if (*p)
        return false;
    if (negative)
        v = -v;
    if (v > INT32_MAX)
        v = INT32_MAX;
    if (v < INT32_MIN)
        v = INT32_MIN;
    *result = static_cast<int>(v);
    return true;
}

const char *
read_number(const option_desc *row, const unsigned char *value)
{
    unsigned char *token = read_token(&value);
    if (!token)
        return ERR_MISSING_ARGUMENT;
    int n;
    bool ok = parse_number(token, &n);
    mem_free(token);
    if (!ok)
        return ERR_NUMBER_EXPECTED;
    if (n < row->min || n > row->max)
        return ERR_OUT_OF_RANGE;
    *static_cast<int *>(row->variable) = n;
    return nullptr;
}

const char *
read_string(const option_desc *row, const unsigned char *value)
{
    unsigned char *token = read_token(&value);
    if (!token)
        return nullptr;
    std::size_t len = std::strlen(as_chars(token));
    const char *error = nullptr;
    if (len + 1 > static_cast<std::size_t>(row->max))
        error = ERR_STRING_TOO_LONG;
    else
        std::memcpy(row->variable, token, len + 1);
    mem_free(token);
    return error;
}

void
start_config_line(const option_desc *row, unsigned char **s, int *len)
{
    str_add(s, len, "\r\n");
    str_add(s, len, row->cfg_name);
    str_add_char(s, len, ' ');
}

void
write_quoted(unsigned char **s, int *len, const char *text)
{
    str_add_char(s, len, '"');
    for (const char *p = text; *p; p++) {
        if (*p == '"' || *p == '\\')
            str_add_char(s, len, '\\');
        str_add_char(s, len, static_cast<unsigned char>(*p));
    }
    str_add_char(s, len, '"');
}

void
write_number(const option_desc *row, unsigned char **s, int *len)
{
    char buf[12];
    format_size_suffix(buf, *static_cast<int *>(row->variable));
    start_config_line(row, s, len);
    str_add(s, len, buf);
}

void
write_string(const option_desc *row, unsigned char **s, int *len)
{
    char buf[OPTION_STRING_SIZE];
    std::size_t max = row->max > 0 ? static_cast<std::size_t>(row->max) : 1;
    if (max > sizeof buf)
        max = sizeof buf;
    std::size_t n = strnlen(static_cast<const char *>(row->variable), max - 1);
    std::memcpy(buf, row->variable, n);
    buf[n] = 0;
    start_config_line(row, s, len);
    write_quoted(s, len, buf);
}

// The proxy options and their logins.

// Set while the file that save_main_options writes is read: a password
// found there is the user's own choice to keep it on disk.
static bool reading_saved_file;
// Set by a writer that put a password into the text config_file_text
// builds: the file is then saved readable by its owner alone.
static bool text_holds_secret;

char *
proxy_option(int kind)
{
    return kind == PROXY_FTP ? ftp_proxy : http_proxy;
}

const char *
proxy_host_port(const char *value)
{
    const char *at = std::strrchr(value, '@');
    return at ? at + 1 : value;
}

// A user or password part with its percent-escapes decoded, as a URL
// writes an "@" or ":" inside them. `out` has OPTION_STRING_SIZE bytes,
// which the text, at most that long, never needs more than.
static void
percent_decode(char *out, const char *p)
{
    std::size_t n = 0;
    for (; *p; p++) {
        auto c = static_cast<unsigned char>(*p);
        if (c == '%' && hex_digit(static_cast<unsigned char>(p[1])) >= 0 &&
            hex_digit(static_cast<unsigned char>(p[2])) >= 0) {
            c = static_cast<unsigned char>(
                hex_digit(static_cast<unsigned char>(p[1])) * 16 +
                hex_digit(static_cast<unsigned char>(p[2])));
            p += 2;
        }
        out[n++] = static_cast<char>(c);
    }
    out[n] = 0;
}

static void
clear_login(proxy_login *l)
{
    mem_wipe(l->password, sizeof l->password);
    mem_wipe(l->user, sizeof l->user);
    l->host_port[0] = 0;
    l->has_password = 0;
    l->from_saved_file = 0;
    l->serial++;
}

const char *
set_proxy_option(int kind, const unsigned char *value)
{
    std::size_t len = std::strlen(as_chars(value));
    if (len + 1 > OPTION_STRING_SIZE)
        return ERR_STRING_TOO_LONG;
    // The value may be the variable itself, which is rewritten below.
    char text[OPTION_STRING_SIZE];
    // The URL form that the environment's http_proxy has elsewhere
    // ("http://user:password@host:port/") names the same proxy.
    const unsigned char *from = value;
    if (!strncasecmp(as_chars(value), "http://", 7)) {
        from += 7;
        len -= 7;
    }
    while (len > 0 && from[len - 1] == '/')
        len--;
    std::memcpy(text, from, len);
    text[len] = 0;
    proxy_login *l = &proxy_logins[kind];
    char *variable = proxy_option(kind);
    char *host_port = const_cast<char *>(proxy_host_port(text));
    if (host_port == text) {
        // No login: none is sent to this proxy from the option.
        if (l->user[0] || l->has_password || l->host_port[0])
            clear_login(l);
        std::memcpy(variable, text, len + 1);
        return nullptr;
    }
    host_port[-1] = 0; // `text` is the user part now.
    char *colon = std::strchr(text, ':');
    if (colon)
        *colon = 0;
    char user[OPTION_STRING_SIZE];
    percent_decode(user, text);
    if (colon) {
        clear_login(l);
        std::memcpy(l->user, user, sizeof user);
        percent_decode(l->password, colon + 1);
        std::strcpy(l->host_port, host_port);
        l->has_password = 1;
        l->from_saved_file = reading_saved_file;
    } else if (std::strcmp(l->user, user) ||
               std::strcmp(l->host_port, host_port)) {
        // Another user or another proxy: the password kept was not given
        // for it.
        clear_login(l);
        std::memcpy(l->user, user, sizeof user);
        std::strcpy(l->host_port, host_port);
    }
    // The user part as it was written, so that the value reads the same.
    // No longer than the value was.
    std::size_t user_len = std::strlen(text);
    std::memcpy(variable, text, user_len);
    variable[user_len] = '@';
    std::strcpy(variable + user_len + 1, host_port);
    mem_wipe(text, sizeof text);
    mem_wipe(user, sizeof user);
    return nullptr;
}

void
wipe_proxy_logins()
{
    for (proxy_login &l : proxy_logins)
        clear_login(&l);
}

static int
proxy_kind(const option_desc *row)
{
    return row->variable == ftp_proxy ? PROXY_FTP : PROXY_HTTP;
}

static const char *
read_proxy(const option_desc *row, const unsigned char *value)
{
    unsigned char *token = read_token(&value);
    if (!token)
        return nullptr;
    const char *error = set_proxy_option(proxy_kind(row), token);
    mem_wipe(token, std::strlen(as_chars(token)));
    mem_free(token);
    return error;
}

// The value as the variable holds it, without a password; except that a
// password read from this very file is written back as it came (escaped
// where a URL would escape it), so that a save never loses what the user
// keeps there. One given on the command line or in a dialog is never
// written.
static void
write_proxy(const option_desc *row, unsigned char **s, int *len)
{
    const proxy_login *l = &proxy_logins[proxy_kind(row)];
    const char *variable = proxy_option(proxy_kind(row));
    const char *host_port = proxy_host_port(variable);
    if (!l->has_password || !l->from_saved_file || host_port == variable ||
        std::strcmp(l->host_port, host_port)) {
        write_string(row, s, len);
        return;
    }
    static constexpr char hex[] = "0123456789ABCDEF";
    // Escaping triples the password at most.
    char text[4 * OPTION_STRING_SIZE];
    std::size_t n = static_cast<std::size_t>(host_port - 1 - variable);
    std::memcpy(text, variable, n);
    text[n++] = ':';
    for (const char *p = l->password; *p; p++) {
        auto c = static_cast<unsigned char>(*p);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
            (c >= '0' && c <= '9') || std::strchr("-._~", c)) {
            text[n++] = static_cast<char>(c);
        } else {
            text[n++] = '%';
            text[n++] = hex[c >> 4];
            text[n++] = hex[c & 15];
        }
    }
    std::snprintf(text + n, sizeof text - n, "@%s", host_port);
    start_config_line(row, s, len);
    write_quoted(s, len, text);
    mem_wipe(text, sizeof text);
    text_holds_secret = true;
}

bool
option_is_string(const option_desc *row)
{
    return row->read_config == read_string || row->read_config == read_proxy;
}

// Command-line readers. Each gets the cursor just past the option and may
// take more arguments from it.

static const char *
cmdline_value(const option_desc *row, char ***argv, int *argc)
{
    if (*argc < 1)
        return ERR_PARAMETER_EXPECTED;
    const char *value = **argv;
    (*argv)++;
    (*argc)--;
    const char *error = row->read_config(row, as_bytes(value));
    if (error) {
        (*argv)--; // Give the argument back.
        (*argc)++;
    }
    return error;
}

static const char *
cmdline_flag(const option_desc *row, char ***, int *)
{
    *static_cast<int *>(row->variable) = 1;
    return nullptr;
}

static const char *
cmdline_dump(const option_desc *row, char ***, int *)
{
    if (dump_mode != DUMP_MODE_NONE && dump_mode != row->min)
        return ERR_BOTH_DUMP_MODES;
    dump_mode = row->min;
    no_connect = 1;
    return nullptr;
}

static const char *
cmdline_version(const option_desc *, char ***, int *)
{
    print_version();
    cmdline_finished = 0;
    return STOP_QUIETLY;
}

static const char *
cmdline_usage(const option_desc *, char ***, int *)
{
    print_usage();
    cmdline_finished = 0;
    return STOP_QUIETLY;
}

static const char *
cmdline_lookup(const option_desc *, char ***argv, int *argc)
{
    if (*argc < 1)
        return ERR_PARAMETER_EXPECTED;
    if (*argc > 1)
        return ERR_TOO_MANY_PARAMETERS;
    const char *host = **argv;
    (*argv)++;
    (*argc)--;

    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc == EAI_MEMORY)
        return ERR_OUT_OF_MEMORY;
    if (rc != 0) {
        std::fprintf(stderr, "error: %s\n", gai_strerror(rc));
        cmdline_finished = 1;
    } else {
        // Both families, in the order a connection tries them.
        cmdline_finished = 0;
        for (addrinfo *ai = res; ai; ai = ai->ai_next) {
            char text[INET6_ADDRSTRLEN];
            const void *a = nullptr;
            if (ai->ai_family == AF_INET)
                a = &reinterpret_cast<sockaddr_in *>(ai->ai_addr)->sin_addr;
            else if (ai->ai_family == AF_INET6)
                a = &reinterpret_cast<sockaddr_in6 *>(ai->ai_addr)->sin6_addr;
            if (a && inet_ntop(ai->ai_family, a, text, sizeof text))
                std::printf("%s\n", text);
        }
        freeaddrinfo(res);
    }
    std::fflush(stdout);
    return STOP_QUIETLY;
}

// The special entries: lines of several tokens that fill the lists of
// terminal types, associations, extensions, programs and key bindings,
// and the options whose values belong to other modules (the language, the
// code pages). Those modules read and write the lines; a row of the tables
// only names the keyword, so that the lines keep their place in the files
// and the options their place in the usage text.

bool
read_tokens(const unsigned char *value, unsigned char **tokens, int count)
{
    for (int i = 0; i < count; i++) {
        tokens[i] = read_token(&value);
        if (!tokens[i]) {
            for (int j = 0; j < i; j++)
                mem_free(tokens[j]);
            return false;
        }
    }
    return true;
}

void
free_tokens(unsigned char **tokens, int count)
{
    for (int i = 0; i < count; i++)
        mem_free(tokens[i]);
}

int
token_small_number(const unsigned char *token, int max)
{
    if (!*token)
        return -1;
    int v = 0;
    for (const unsigned char *p = token; *p; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        v = v * 10 + (*p - '0');
        if (v > max)
            return -1;
    }
    return v;
}

int
token_system_digit(const unsigned char *token)
{
    return token[0] >= '0' && token[0] <= '9' && !token[1] ? token[0] - '0'
                                                           : -1;
}

// One slot per row that reads through a registered keyword.
inline constexpr int CONFIG_KEYWORD_MAX = 16;
static const config_keyword *config_keywords[CONFIG_KEYWORD_MAX];

void
config_register_keyword(const config_keyword *k)
{
    for (const config_keyword *&slot : config_keywords) {
        if (!slot || !std::strcmp(slot->name, k->name)) {
            slot = k;
            return;
        }
    }
    internal_error("too many configuration keywords");
}

// The record registered for the row's keyword, or nullptr. A row of the
// command line alone is known by its option's name.
static const config_keyword *
registered_keyword(const option_desc *row)
{
    const char *name = row->cfg_name ? row->cfg_name : row->cmd_name;
    for (const config_keyword *k : config_keywords)
        if (k && name && !std::strcmp(k->name, name))
            return k;
    return nullptr;
}

const char *
read_keyword(const option_desc *row, const unsigned char *value)
{
    const config_keyword *k = registered_keyword(row);
    // A keyword whose module is not in this program is passed over.
    return k && k->read ? k->read(row, value) : nullptr;
}

void
write_keyword(const option_desc *row, unsigned char **s, int *len)
{
    const config_keyword *k = registered_keyword(row);
    if (k && k->write)
        k->write(row, s, len);
}

// Row builders keep the tables readable: one call per option.
static constexpr option_desc
number_option(const char *cmd, const char *cfg, int min, int max, int *var,
              const char *help)
{
    return {.cmd_name = cmd,
            .cfg_name = cfg,
            .read_cmdline = cmd ? cmdline_value : nullptr,
            .read_config = read_number,
            .write_config = cfg ? write_number : nullptr,
            .min = min,
            .max = max,
            .variable = var,
            .help = help};
}

static constexpr option_desc
string_option(const char *cmd, const char *cfg, char *var, const char *help)
{
    return {.cmd_name = cmd,
            .cfg_name = cfg,
            .read_cmdline = cmdline_value,
            .read_config = read_string,
            .write_config = write_string,
            .max = OPTION_STRING_SIZE,
            .variable = var,
            .help = help};
}

static constexpr option_desc
proxy_option_row(const char *cmd, const char *cfg, char *var, const char *help)
{
    return {.cmd_name = cmd,
            .cfg_name = cfg,
            .read_cmdline = cmdline_value,
            .read_config = read_proxy,
            .write_config = write_proxy,
            .max = OPTION_STRING_SIZE,
            .variable = var,
            .help = help};
}

static constexpr option_desc
command_option(const char *cmd, cmdline_reader_fn reader, int mode, int *var,
               const char *help)
{
    return {.cmd_name = cmd,
            .read_cmdline = reader,
            .min = mode,
            .variable = var,
            .help = help};
}

// A line read, and written when `written`, by the module that registers
// the keyword.
static constexpr option_desc
special_entry(const char *cfg, bool written)
{
    return {.cfg_name = cfg,
            .read_config = read_keyword,
            .write_config = written ? write_keyword : nullptr};
}

// Help texts longer than one line.
static const char HELP_ANONYMOUS[] =
    "Restrict zemta so that it can run on an anonymous account.\n"
    "No local file browsing, no downloads. Executing of viewers\n"
    "is allowed, but user can't add or modify entries in\n"
    "association table.";
static const char HELP_ASSUME_CODEPAGE[] =
    "Use the given codepage when the webpage did not specify\n"
    "its codepage.\n"
    "Default: ISO 8859-1";
static const char HELP_BASE_SESSION[] =
    "Run this zemta in separate session - instances of zemta with\n"
    "same base-session will connect together and share runtime\n"
    "informations. By default, base-session is 0.";
static const char HELP_DUMP_CODEPAGE[] =
    "Codepage of the -dump output.\n"
    "Default: the locale's (UTF-8 in a UTF-8 locale, 7-bit ASCII\n"
    "where the locale names no codepage zemta knows)";
static const char HELP_FTP_PASSIVE[] =
    "Use passive FTP: 1 asks the server for a data port (EPSV,\n"
    "then PASV) and uses active mode only when it has none;\n"
    "0 uses active mode (PORT or EPRT) only.";
static const char HELP_FTP_PROXY[] =
    "Host and port number (host:port) of the FTP proxy, or blank.\n"
    "user:password@host:port logs in to it (Basic).";
static const char HELP_HTTP_PROXY[] =
    "Host and port number (host:port) of the HTTP proxy, or blank.\n"
    "user:password@host:port logs in to it (Basic).";
static const char HELP_HTTP_REFERER[] = "0 is send no referer\n"
                                        "1 is send previous URL as referer\n"
                                        "2 is send current URL as referer\n"
                                        "3 is send fixed fake referer";
static const char HELP_MAX_DOCUMENT_SIZE[] =
    "Largest document shown or dumped (in bytes); a larger one is\n"
    "cut off there. -source, which keeps nothing, has no limit.";
static const char HELP_NO_CONNECT[] =
    "Run zemta as a separate instance - instead of connecting to\n"
    "existing instance.";
static const char HELP_USER_AGENT[] =
    "Change the User Agent. That means identification string, which\n"
    "is sent to HTTP server, when a document is requested.\n"
    "If empty, defaults to: Zemta (<version>; <system_id>)";

constexpr option_desc main_option_table[] = {
    command_option("anonymous", cmdline_flag, 0, &anonymous, HELP_ANONYMOUS),
    {.cmd_name = "assume-codepage",
     .cfg_name = "assume_codepage",
     .read_cmdline = cmdline_value,
     .read_config = read_keyword,
     .variable = &html_assume_codepage,
     .help = HELP_ASSUME_CODEPAGE},
    number_option("async-dns", "async_dns", 0, 1, &async_dns,
                  "Use asynchronous DNS resolver?"),
    number_option("base-session", nullptr, 0, 2147483647, &base_session,
                  HELP_BASE_SESSION),
    string_option("download-dir", "download_dir", download_dir,
                  "Default download directory."),
    number_option("download-utime", "download_utime", 0, 1, &download_utime,
                  "Set time of downloaded files?"),
    command_option("dump", cmdline_dump, DUMP_MODE_DUMP, &dump_mode,
                   "Write a plain-text version of the given HTML document "
                   "to\nstdout."),
    {.cmd_name = "dump-codepage",
     .read_cmdline = cmdline_value,
     .read_config = read_keyword,
     .variable = &dump_codepage,
     .help = HELP_DUMP_CODEPAGE},
    number_option("dump-width", "dump_width", 10, 1000, &dump_width,
                  "Width of the page written by -dump (in columns)."),
    number_option("format-cache-size", "format_cache_size", 0, 256,
                  &format_cache_size, "Number of cached formatted pages."),
    string_option("ftp.anonymous-password", "ftp.anonymous_password",
                  ftp_options.anonymous_password,
                  "FTP anonymous password to be sent."),
    number_option("ftp.passive", "ftp.passive", 0, 1, &ftp_options.passive,
                  HELP_FTP_PASSIVE),
    proxy_option_row("ftp-proxy", "ftp_proxy", ftp_proxy, HELP_FTP_PROXY),
    command_option("?", cmdline_usage, 0, nullptr, nullptr),
    command_option("h", cmdline_usage, 0, nullptr, nullptr),
    command_option("help", cmdline_usage, 0, nullptr,
                   "Print usage help and exit."),
    number_option("http-bugs.allow-blacklist", "http_bugs.allow_blacklist", 0,
                  1, &http_bugs.allow_blacklist,
                  "Allow blacklist of buggy servers."),
    number_option("http-bugs.bug-302-redirect", "http_bugs.bug_302_redirect", 0,
                  1, &http_bugs.bug_302_redirect,
                  "Broken 302 redirect (violates RFC but compatible with "
                  "Netscape)."),
    number_option("http-bugs.bug-post-no-keepalive",
                  "http_bugs.bug_post_no_keepalive", 0, 1,
                  &http_bugs.bug_post_no_keepalive,
                  "No keepalive connection after POST request."),
    number_option("http-bugs.http10", "http_bugs.http10", 0, 1,
                  &http_bugs.http10, "Use HTTP/1.0 protocol."),
    proxy_option_row("http-proxy", "http_proxy", http_proxy, HELP_HTTP_PROXY),
    number_option("http-referer", "http_referer", 0, 3, &http_referer,
                  HELP_HTTP_REFERER),
    string_option("fake-referer", "fake_referer", fake_referer,
                  "Fake referer to be sent when http-referer is 3."),
    number_option("keep_unhistory", "keep_unhistory", 0, 1, &keep_unhistory,
                  "Keep unhistory (\"forward history\")."),
    {.cmd_name = "language",
     .cfg_name = "language",
     .read_cmdline = cmdline_value,
     .read_config = read_keyword,
     .write_config = write_keyword,
     .help = "Language of user interface."},
    command_option("lookup", cmdline_lookup, 0, nullptr,
                   "Make lookup for specified host."),
    number_option("max-connections", "max_connections", 1, 16, &max_connections,
                  "Maximum number of concurrent connections."),
    number_option("max-connections-to-host", "max_connections_to_host", 1, 8,
                  &max_connections_to_host,
                  "Maximum number of concurrent connection to a given host."),
    number_option("max-document-size", "max_document_size", 1, 2147483647,
                  &max_document_size, HELP_MAX_DOCUMENT_SIZE),
    number_option("memory-cache-size", "memory_cache_size", 0, 2147483647,
                  &memory_cache_size, "Memory cache size (in kilobytes)."),
    command_option("no-connect", cmdline_flag, 0, &no_connect, HELP_NO_CONNECT),
    number_option("receive-timeout", "receive_timeout", 1, 1800,
                  &receive_timeout, "Timeout on receive (in seconds)."),
    number_option("retries", "retries", 1, 16, &retries,
                  "Number of tries to estabilish a connection."),
    command_option("source", cmdline_dump, DUMP_MODE_SOURCE, &dump_mode,
                   "Write the given HTML document in source form to stdout."),
    number_option("unrestartable-receive-timeout",
                  "unrestartable_receive_timeout", 1, 1800,
                  &unrestartable_receive_timeout,
                  "Timeout on non restartable connections (in seconds)."),
    string_option("user-agent", "user_agent", user_agent, HELP_USER_AGENT),
    command_option("version", cmdline_version, 0, nullptr,
                   "Print zemta version information and exit."),
    special_entry("terminal", true),
    special_entry("terminal2", false),
    special_entry("association", true),
    special_entry("extension", true),
    special_entry("mailto", true),
    special_entry("telnet", true),
    special_entry("tn3270", true),
    special_entry("bind", false),
    special_entry("unbind", false),
    {},
};

constexpr option_desc html_option_table[] = {
    {.cmd_name = "html-assume-codepage",
     .cfg_name = "html_assume_codepage",
     .read_cmdline = cmdline_value,
     .read_config = read_keyword,
     .write_config = write_keyword,
     .variable = &html_assume_codepage,
     .help = "Default document codepage."},
    number_option("html-avoid-dark-on-black", "html_avoid_dark_on_black", 0, 1,
                  &html_avoid_dark_on_black,
                  "Avoid dark colors on black background."),
    number_option("html-frames", "html_frames", 0, 1, &html_frames,
                  "Display frames."),
    number_option("html-hard-assume", "html_hard_assume", 0, 1,
                  &html_hard_assume, "Ignore charset info sent by server."),
    number_option("html-images", "html_images", 0, 1, &html_images,
                  "Display links to images."),
    number_option("html-margin", "html_margin", 0, 9, &html_margin,
                  "Text margin."),
    number_option("html-numbered-links", "html_numbered_links", 0, 1,
                  &html_numbered_links, "Display links numbered."),
    number_option("html-tables", "html_tables", 0, 1, &html_tables,
                  "Display tables."),
    number_option("html-table-order", "html_table_order", 0, 1,
                  &html_table_order, "Move by columns in table."),
    number_option("html-use-document-colours", "html_use_document_colours", 0,
                  1, &html_use_document_colours,
                  "Use colors specified in document."),
    {},
};

const option_desc *const option_tables[] = {main_option_table,
                                            html_option_table, nullptr};

// The number of rows before the end row.
consteval int
rows_of(const option_desc *table)
{
    int n = 0;
    while (table[n].cmd_name || table[n].cfg_name)
        n++;
    return n;
}
static_assert(rows_of(main_option_table) == 46);
static_assert(rows_of(html_option_table) == 10);

// A valued command-line option hands its argument to the row's
// configuration reader, so it must have one.
consteval bool
cmdline_rows_have_readers(const option_desc *table)
{
    for (int i = 0; table[i].cmd_name || table[i].cfg_name; i++)
        if (table[i].read_cmdline == cmdline_value && !table[i].read_config)
            return false;
    return true;
}
static_assert(cmdline_rows_have_readers(main_option_table));
static_assert(cmdline_rows_have_readers(html_option_table));

// Every row that reads through a registered keyword needs a slot.
consteval int
keyword_rows()
{
    int n = 0;
    for (const option_desc *table : {main_option_table, html_option_table})
        for (int i = 0; table[i].cmd_name || table[i].cfg_name; i++)
            n += table[i].read_config == read_keyword;
    return n;
}
static_assert(keyword_rows() == 13 && keyword_rows() <= CONFIG_KEYWORD_MAX);

// The row that handles `-name`, searched in table order, or nullptr.
static const option_desc *
find_cmdline_row(const char *name)
{
    for (int t = 0; option_tables[t]; t++)
        for (const option_desc *row = option_tables[t];
             row->cmd_name || row->cfg_name; row++)
            if (row->cmd_name && row->read_cmdline &&
                !strcasecmp(row->cmd_name, name))
                return row;
    return nullptr;
}

const char *
parse_command_line(int argc, char **argv)
{
    char **arg = argv + 1;
    int left = argc - 1;
    const char *url = nullptr;

    cmdline_finished = -1;
    while (left > 0) {
        const char *a = *arg++;
        left--;
        if (a[0] != '-') {
            if (url) {
                std::fprintf(stderr, "Unknown option %s\n", a);
                return nullptr;
            }
            url = a;
            continue;
        }
        const char *name = a[1] == '-' ? a + 2 : a + 1;
        const option_desc *row = find_cmdline_row(name);
        if (!row) {
            std::fprintf(stderr, "Unknown option %s\n", a);
            return nullptr;
        }
        const char *error = row->read_cmdline(row, &arg, &left);
        if (!error)
            continue;
        if (*error)
            std::fprintf(stderr, "Error parsing option %s: %s\n", a, error);
        return nullptr;
    }
    return url ? url : "";
}

void
print_version()
{
    std::printf("Zemta %s - Text WWW browser\n", ZEMTA_VERSION_TEXT);
    std::fflush(stdout);
}

// Help lines after the first are indented like the first.
static void
print_indented(const char *help)
{
    std::printf("%35s", "");
    for (const char *p = help; *p; p++) {
        std::putchar(*p);
        if (*p == '\n')
            std::printf("%35s", "");
    }
    std::putchar('\n');
}

void
print_usage()
{
    std::printf("Zemta %s - Text WWW browser\n", ZEMTA_VERSION_TEXT);
    std::printf("\nUsage: zemta [OPTION]... [URL]\n\nOptions:\n\n");
    for (const option_desc *row = main_option_table;
         row->cmd_name || row->cfg_name; row++) {
        if (!row->cmd_name)
            continue;
        std::printf("-%s ", row->cmd_name);
        if (row->read_config == read_number)
            std::printf("<num>");
        else if (option_is_string(row))
            std::printf("<str>");
        else if (row->read_config)
            std::printf("<...>");
        std::printf("\n");
        if (row->help) {
            print_indented(row->help);
            if (row->read_config == read_number)
                std::printf("%35sDefault: %d\n", "",
                            *static_cast<int *>(row->variable));
            else if (option_is_string(row))
                std::printf("%35sDefault: %s\n", "",
                            static_cast<const char *>(row->variable));
        }
        std::printf("\n");
    }
    std::fflush(stdout);
}

void
get_system_name()
{
    // The kernel's own three fields, as "uname -srm" prints them: asking
    // the kernel directly spares every start-up a shell and a program.
    utsname u;
    int n = uname(&u) == 0
                ? std::snprintf(system_name, sizeof system_name, "%s %s %s",
                                u.sysname, u.release, u.machine)
                : 0;
    if (n <= 0)
        std::snprintf(system_name, sizeof system_name, "Linux");
    for (char &c : system_name) {
        if (static_cast<unsigned char>(c) < 32) {
            c = 0;
            break;
        }
    }
}

unsigned char *config_home;
bool config_first_use;

// The printers pause so a message can be read before the screen is
// redrawn; tests turn that off.
static void
pause_to_read(int seconds)
{
    if (error_pause)
        sleep(static_cast<unsigned>(seconds));
}

static bool
is_directory(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// An existing directory, or one this call creates. Sets the first-use flag
// when it created it.
static bool
use_or_create_directory(const char *path)
{
    struct stat st;
    if (stat(path, &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            return false;
        config_first_use = false;
        return true;
    }
    // Private from the start: nobody else may put a file into it, not even
    // before the chmod below.
    if (mkdir(path, 0700) != 0)
        return false;
    config_first_use = true;
    return true;
}

// Why a file with this status must not be trusted, or null: one that
// another user owns or may write could have been put there (or be changed)
// to set a proxy or to collect the cookies and the history.
static const char *
distrust_reason(const struct stat *st)
{
    if (st->st_uid != geteuid())
        return "belongs to another user";
    if (st->st_mode & (S_IWGRP | S_IWOTH))
        return "is writable by group or others";
    return nullptr;
}

// Whether the directory and every regular file in it are the user's own
// and writable by nobody else; says why not on stderr. Once the directory
// passes, only the user can add or replace its files, so what is checked
// here stays true for the run.
static bool
directory_is_trusted(const char *dir)
{
    struct stat st;
    if (stat(dir, &st) != 0)
        return false;
    const char *reason = distrust_reason(&st);
    char what[4096];
    std::snprintf(what, sizeof what, "it");
    if (!reason) {
        DIR *d = opendir(dir);
        if (!d) {
            reason = "cannot be read";
        } else {
            while (!reason) {
                dirent *de = readdir(d);
                if (!de)
                    break;
                char path[4096];
                if (std::snprintf(path, sizeof path, "%s/%s", dir,
                                  de->d_name) >= static_cast<int>(sizeof path))
                    continue;
                // Through a link, the file that is read; a link to a
                // device such as /dev/null is harmless.
                if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
                    continue;
                reason = distrust_reason(&st);
                if (reason)
                    std::snprintf(what, sizeof what, "its file %s", de->d_name);
            }
            closedir(d);
        }
    }
    if (!reason)
        return true;
    std::fprintf(stderr,
                 "Configuration directory %s not used: %s %s. Zemta runs "
                 "with its built-in settings and saves nothing.\n",
                 dir, what, reason);
    pause_to_read(3);
    return false;
}

// home with one "/" at its end, or "" for a home given as "".
static unsigned char *
home_directory()
{
    const char *env = getenv("HOME");
    if (!env) {
        // The user's home from the password database. Without one there
        // is no directory: one next to the program would be shared by
        // everyone who runs it.
        const passwd *pw = getpwuid(geteuid());
        if (!pw || !pw->pw_dir || !*pw->pw_dir)
            return nullptr;
        env = pw->pw_dir;
    }
    int len;
    unsigned char *home = str_new(&len);
    if (!home)
        return nullptr;
    str_add(&home, &len, env);
    bool rooted = len > 0 && home[0] == '/';
    while (len > 0 && (home[len - 1] == '/' || home[len - 1] == '\\'))
        home[--len] = 0;
    // A home of "/" stays the root, not the current directory.
    if (len > 0 || rooted)
        str_add_char(&home, &len, '/');
    return home;
}

static unsigned char *
joined(const unsigned char *a, const char *b)
{
    int len;
    unsigned char *s = str_new(&len);
    if (!s)
        return nullptr;
    str_add(&s, &len, a);
    str_add(&s, &len, b);
    return s;
}

void
get_config_home()
{
    config_home = nullptr;
    config_first_use = true;
    unsigned char *home = home_directory();
    if (!home) {
        std::fprintf(stderr, "Unable to find or create zemta config "
                             "directory: there is neither $HOME nor a home "
                             "directory for this user.\n\a");
        pause_to_read(3);
        return;
    }
    const char *config_dir = getenv("CONFIG_DIR");
    unsigned char *dir = nullptr;
    bool from_config_dir = false;
    if (config_dir) {
        unsigned char *candidate = joined(home, config_dir);
        if (candidate) {
            std::size_t n = std::strlen(as_chars(candidate));
            while (n > 1 && candidate[n - 1] == '/')
                candidate[--n] = 0;
            if (!is_directory(as_chars(candidate))) {
                std::fprintf(stderr,
                             "CONFIG_DIR set to %s. But directory %s doesn't "
                             "exist.\n",
                             config_dir, as_chars(candidate));
                pause_to_read(3);
            } else {
                dir = joined(candidate, "/zemta");
                from_config_dir = true;
            }
            mem_free(candidate);
        }
    }
    if (!dir)
        dir = joined(home, ".zemta");
    if (dir && !use_or_create_directory(as_chars(dir))) {
        mem_free(dir);
        dir = nullptr;
        if (!from_config_dir) {
            dir = joined(home, "zemta");
            if (dir && !use_or_create_directory(as_chars(dir))) {
                mem_free(dir);
                dir = nullptr;
            }
        }
    }
    mem_free(home);
    if (!dir) {
        std::fprintf(stderr,
                     "Unable to find or create zemta config directory. Please "
                     "check, that you have $HOME variable set correctly and "
                     "that you have write permission to your home "
                     "directory.\n\a");
        pause_to_read(3);
        return;
    }
    if (!directory_is_trusted(as_chars(dir))) {
        mem_free(dir);
        return;
    }
    if (chmod(as_chars(dir), 0700) != 0)
        std::fprintf(stderr,
                     "Cannot make configuration directory %s private: %s\n",
                     as_chars(dir), std::strerror(errno));
    config_home = joined(dir, "/");
    mem_free(dir);
}

unsigned char *
config_file_path(const char *name)
{
    return config_home ? joined(config_home, name) : nullptr;
}

void
free_config_home()
{
    if (config_home)
        mem_free(config_home);
    config_home = nullptr;
}

// The whole file in a new block (with a NUL after it), or nullptr.
static unsigned char *
read_whole_file(const char *path, int *len)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    unsigned char *s = str_new(len);
    if (!s) {
        close(fd);
        return nullptr;
    }
    unsigned char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            mem_free(s);
            s = nullptr;
            break;
        }
        if (n == 0)
            break;
        if (!str_add_bytes(&s, len, buf, static_cast<int>(n))) {
            mem_free(s);
            s = nullptr;
            break;
        }
    }
    close(fd);
    return s;
}

// Reads `name` in `dir`, or the same name with a dot in front.
static void
load_config_file(const char *dir, const char *name)
{
    char path[4096];
    for (const char *prefix : {"", "."}) {
        std::snprintf(path, sizeof path, "%s%s%s", dir, prefix, name);
        int len;
        unsigned char *text = read_whole_file(path, &len);
        if (!text)
            continue;
        reading_saved_file = config_home &&
                             !std::strcmp(dir, as_chars(config_home)) &&
                             !std::strcmp(name, "zemta.cfg");
        parse_config_text(path, text, len);
        reading_saved_file = false;
        // A password written in the file is not left behind in freed
        // memory.
        mem_wipe(text, static_cast<std::size_t>(len));
        mem_free(text);
        return;
    }
}

void
load_config_files()
{
    load_config_file("/etc/", "zemta.cfg");
    if (!config_home)
        return;
    for (const char *name : {"zemta.cfg", "html.cfg", "user.cfg"})
        load_config_file(as_chars(config_home), name);
}

// The row of either table whose keyword is `keyword`, ignoring case.
static const option_desc *
find_config_row(const unsigned char *keyword, int len)
{
    for (int t = 0; option_tables[t]; t++)
        for (const option_desc *row = option_tables[t];
             row->cmd_name || row->cfg_name; row++)
            if (row->cfg_name &&
                std::strlen(row->cfg_name) == static_cast<std::size_t>(len) &&
                !strncasecmp(row->cfg_name, as_chars(keyword),
                             static_cast<std::size_t>(len)))
                return row;
    return nullptr;
}

void
parse_config_text(const char *file_name, const unsigned char *text, int length)
{
    bool any_error = false;
    int line_number = 0;
    int pos = 0;
    while (pos < length) {
        int start = pos;
        while (pos < length && text[pos] != '\n' && text[pos] != '\r')
            pos++;
        int end = pos;
        // A pair of different line-end bytes is one line end.
        if (pos < length) {
            unsigned char first = text[pos++];
            if (pos < length && (text[pos] == '\n' || text[pos] == '\r') &&
                text[pos] != first)
                pos++;
        }
        line_number++;

        int i = start;
        while (i < end && (is_blank(text[i]) || !text[i]))
            i++;
        if (i == end || text[i] == '#')
            continue;
        int keyword = i;
        while (i < end && text[i] > 32)
            i++;
        int keyword_len = i - keyword;
        while (i < end && (is_blank(text[i]) || !text[i]))
            i++;

        const option_desc *row = find_config_row(text + keyword, keyword_len);
        if (!row) {
            std::fprintf(stderr, "Unknown option in config file %s, line %d\n",
                         file_name, line_number);
            any_error = true;
            continue;
        }
        if (!row->read_config)
            continue; // A keyword whose module is not in this program.
        // The value with NUL bytes read as spaces.
        unsigned char *value = mem_dup(text + i, end - i);
        if (!value)
            continue;
        for (int k = 0; k < end - i; k++)
            if (!value[k])
                value[k] = ' ';
        const char *error = row->read_config(row, value);
        mem_free(value);
        if (error && *error) {
            std::fprintf(stderr, "Error parsing config file %s, line %d: %s\n",
                         file_name, line_number, error);
            any_error = true;
        }
    }
    if (any_error) {
        std::fputc(7, stderr);
        std::fflush(stderr);
        pause_to_read(3);
    }
}

unsigned char *
config_file_text(const option_desc *table, int *len)
{
    text_holds_secret = false;
    unsigned char *s = str_new(len);
    if (!s)
        return nullptr;
    str_add(&s, len,
            "# This file is automatically generated by Zemta -- please do not "
            "edit.");
    for (const option_desc *row = table; row->cmd_name || row->cfg_name; row++)
        if (row->cfg_name && row->write_config)
            row->write_config(row, &s, len);
    str_add(&s, len, "\r\n");
    return s;
}

// Whether path is a regular file with exactly these bytes and these
// permission bits.
static bool
file_holds(const char *path, const unsigned char *data, int len,
           mode_t permissions)
{
    int fd = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                st.st_size == len && (st.st_mode & 07777) == permissions;
    unsigned char buf[4096];
    for (int done = 0; same && done < len;) {
        ssize_t n =
            read(fd, buf,
                 std::min(sizeof buf, static_cast<std::size_t>(len - done)));
        if (n < 0 && errno == EINTR)
            continue;
        same = n > 0 &&
               std::memcmp(buf, data + done, static_cast<std::size_t>(n)) == 0;
        done += static_cast<int>(std::max<ssize_t>(n, 0));
    }
    close(fd);
    return same;
}

// The temporary files of a save are "NAME.tmp-" and six letters of
// mkstemp. Their writer holds a lock on each from creation until it is
// renamed; one that can be locked was left behind by a save that died (a
// kill, a crash, a power cut) and is removed, so that such leftovers do not
// pile up in the configuration directory with copies of the user's cookies.
static constexpr char TEMPORARY_SUFFIX[] = ".tmp-XXXXXX";

// The directory of path into dir (of `size` bytes); the name within it;
// nullptr when the directory's name does not fit.
static const char *
split_directory(const char *path, char *dir, std::size_t size)
{
    const char *slash = std::strrchr(path, '/');
    if (!slash) {
        std::strcpy(dir, ".");
        return path;
    }
    // A file in the root keeps the slash as its directory.
    auto dir_len =
        std::max<std::size_t>(static_cast<std::size_t>(slash - path), 1);
    if (dir_len >= size)
        return nullptr;
    std::memcpy(dir, path, dir_len);
    dir[dir_len] = 0;
    return slash + 1;
}

static void
remove_stale_temporaries(const char *path)
{
    char dir[4096];
    const char *base = split_directory(path, dir, sizeof dir);
    if (!base)
        return;
    std::size_t base_len = std::strlen(base);
    const std::size_t suffix_len = sizeof TEMPORARY_SUFFIX - 1;
    // ".tmp-" without the letters mkstemp puts in.
    const std::size_t mark_len = suffix_len - 6;
    DIR *d = opendir(dir);
    if (!d)
        return;
    int dfd = dirfd(d);
    while (dirent *de = readdir(d)) {
        const char *name = de->d_name;
        if (std::strlen(name) != base_len + suffix_len ||
            std::strncmp(name, base, base_len) != 0 ||
            std::strncmp(name + base_len, TEMPORARY_SUFFIX, mark_len) != 0)
            continue;
        int fd =
            openat(dfd, name,
                   O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat held, named;
        // The name must still be the file locked, not one made in its
        // place since.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 &&
            S_ISREG(held.st_mode) &&
            fstatat(dfd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            unlinkat(dfd, name, 0);
        close(fd);
    }
    closedir(d);
}

// A new temporary file for path, locked; -1 (errno set) when none can be
// made.
static int
create_temporary(const char *path, char *tmp, std::size_t size)
{
    for (int tries = 0; tries < 10; tries++) {
        if (std::snprintf(tmp, size, "%s%s", path, TEMPORARY_SUFFIX) >=
            static_cast<int>(size)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        // Not inherited by a program started while the file is open: its
        // lock would outlive this process.
        int fd = mkostemp(tmp, O_CLOEXEC);
        if (fd < 0)
            return -1;
        // Another save's sweep may have come between mkstemp and the lock
        // and removed the file: then it is made again. Where the file
        // system has no locks, there is no sweep to fear either.
        struct stat st;
        if (flock(fd, LOCK_EX) != 0 || fstat(fd, &st) != 0 || st.st_nlink > 0)
            return fd;
        close(fd);
    }
    errno = EEXIST;
    return -1;
}

// The file's data is synced before the rename and the directory after it,
// so that after a power cut the name holds the old file or the new one:
// without the first, the rename may reach the disk before the data and
// leave an empty file; without the second, the rename itself may be lost
// after the caller was told the save is done.
int
write_file_atomically(const char *path, const void *data, int len, int mode)
{
    const auto *p = static_cast<const unsigned char *>(data);
    mode_t mask = umask(0);
    umask(mask);
    auto permissions = static_cast<mode_t>(mode) & ~mask;
    remove_stale_temporaries(path);
    // Most saves at exit write back what was read at start: leaving such a
    // file alone spares a sync to the disk on every run.
    if (file_holds(path, p, len, permissions))
        return 0;
    // Opened before anything is written: a directory that cannot be opened
    // for its sync fails the save while the old file is untouched.
    char dir[4096];
    if (!split_directory(path, dir, sizeof dir)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
    if (dir_fd < 0)
        return -1;
    char tmp[4096];
    int fd = create_temporary(path, tmp, sizeof tmp);
    if (fd < 0) {
        int saved = errno;
        close(dir_fd);
        errno = saved;
        return -1;
    }
    // mkstemp makes the file private; give it the permissions asked for,
    // less the umask, as creating it directly would have.
    fchmod(fd, permissions);
    int done = 0;
    int saved = 0;
    while (done < len) {
        ssize_t n = write(fd, p + done, static_cast<std::size_t>(len - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            saved = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<int>(n);
    }
    // fsync rather than fdatasync: the permissions just set must reach the
    // disk with the data. Renamed while still open, so that the lock keeps
    // other saves' sweeps off it to the end; once synced, the descriptor
    // has nothing more to report.
    if (!saved && (fsync(fd) != 0 || rename(tmp, path) != 0))
        saved = errno;
    if (saved) {
        unlink(tmp);
        close(fd);
        close(dir_fd);
        errno = saved;
        return -1;
    }
    close(fd);
    // The new file has its name now, but that is not yet on the disk. A
    // file system that cannot sync a directory says EINVAL: there the
    // rename is as durable as it can be made.
    if (fsync(dir_fd) != 0 && errno != EINVAL) {
        saved = errno;
        close(dir_fd);
        errno = saved;
        return -1;
    }
    close(dir_fd);
    return 0;
}

int
save_config_file(const char *name, const option_desc *table)
{
    if (!config_home)
        return -1;
    int len;
    unsigned char *text = config_file_text(table, &len);
    if (!text)
        return -1;
    unsigned char *path = config_file_path(name);
    // Never writable by group or others, whatever the umask: the next
    // start would refuse such a file. One that holds a password is the
    // owner's alone.
    int mode = text_holds_secret ? 0600 : 0644;
    int rc = path ? write_file_atomically(as_chars(path), text, len, mode) : -1;
    if (path)
        mem_free(path);
    if (text_holds_secret)
        mem_wipe(text, static_cast<std::size_t>(len));
    text_holds_secret = false;
    mem_free(text);
    return rc;
}

int
save_main_options()
{
    return save_config_file("zemta.cfg", main_option_table);
}

int
save_html_options()
{
    return save_config_file("html.cfg", html_option_table);
}
