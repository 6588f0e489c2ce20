// config/default.h: the option tables, the option variables and the
// command line.
//
// Every user-settable value is a global variable described by one row of
// main_option_table or html_option_table. A row drives the command-line
// option, the configuration-file keyword, the writer of the configuration
// file and the usage text, so adding an option means adding a row. Other
// modules read the variables directly; the settings dialogs change them.
//
// Readers return nullptr on success or a static error text; a command-line
// reader's empty text means "stop without a message" (after -help, say).
//
// The configuration sits below every module it configures, so it includes
// none of them. A keyword whose lines fill another module's lists or
// state (terminal types, associations, programs, key bindings, the
// language, the code pages) keeps its row here, which fixes its place in
// the files and the usage text; the owning module registers the reader and
// writer of its lines at start-up (config_register_keyword). Until then the
// lines are passed over and nothing is written for them.
#pragma once

#include "core/zemta.h"

struct option_desc;

// (row, cursor into argv after the option, arguments left) -> error text.
using cmdline_reader_fn = const char *(*)(const option_desc *row, char ***argv,
                                          int *argc);
// (row, value text of a configuration line or argument) -> error text.
using config_reader_fn = const char *(*)(const option_desc *row,
                                         const unsigned char *value);
// Appends the row's configuration line(s) to a growable string.
using config_writer_fn = void (*)(const option_desc *row, unsigned char **s,
                                  int *len);

struct option_desc {
    const char *cmd_name = nullptr; // Without the leading dash.
    const char *cfg_name = nullptr; // Keyword in configuration files.
    cmdline_reader_fn read_cmdline = nullptr;
    config_reader_fn read_config = nullptr;
    config_writer_fn write_config = nullptr;
    // Limits of a number; a string's buffer size including the NUL; the
    // dump mode of the dump and source rows.
    int min = 0;
    int max = 0;
    void *variable = nullptr;
    const char *help = nullptr; // Lines separated by "\n".
};

// Both tables end with a row that has neither name.
extern const option_desc main_option_table[];
extern const option_desc html_option_table[];
// Both tables, in the order every lookup searches them; ends with NULL.
extern const option_desc *const option_tables[];

inline constexpr int OPTION_STRING_SIZE = 1024;

// General options.
extern int anonymous;
extern int async_dns;
extern int base_session;
extern char download_dir[OPTION_STRING_SIZE];
extern int download_utime;
extern int dump_width; // Columns of the -dump page.
extern int format_cache_size;
// The proxies, "host:port", or "user@host:port" when a login for the
// proxy is configured: the password given with it ("user:password@") is
// taken out of the value as it is read and kept in proxy_logins only.
extern char ftp_proxy[OPTION_STRING_SIZE];
extern char http_proxy[OPTION_STRING_SIZE];
extern int http_referer;
extern char fake_referer[OPTION_STRING_SIZE];
extern int keep_unhistory;
extern int max_connections;
extern int max_connections_to_host;
extern int max_document_size; // Bytes; shown or dumped documents only.
extern int memory_cache_size; // Bytes.
extern int no_connect;
extern int receive_timeout;               // Seconds.
extern int unrestartable_receive_timeout; // Seconds.
extern int retries;
extern char user_agent[OPTION_STRING_SIZE];

struct ftp_options_rec {
    char anonymous_password[OPTION_STRING_SIZE];
    // The data connection: 1 passive (EPSV, then PASV, then active as the
    // fallback), 0 active (PORT or EPRT).
    int passive;
};
extern ftp_options_rec ftp_options;

// Work-arounds for servers that break the protocol.
struct http_bugs_rec {
    int allow_blacklist;
    int bug_302_redirect;
    int bug_post_no_keepalive;
    int http10;
};
extern http_bugs_rec http_bugs;

// Document formatting defaults, copied into every session.
extern int html_assume_codepage; // Also the assume-codepage option.
extern int html_avoid_dark_on_black;
extern int html_frames;
extern int html_hard_assume;
extern int html_images;
extern int html_margin;
extern int html_numbered_links;
extern int html_tables;
extern int html_table_order;
extern int html_use_document_colours;

// The document colours that are not options.
struct rgb {
    unsigned char r, g, b;
};
extern rgb html_default_text;
extern rgb html_default_page;
extern rgb html_default_link;
extern rgb html_default_visited;

// The credentials for a proxy that came with its option ("user:password@"
// in http_proxy or ftp_proxy), percent-escapes decoded. They belong to the
// proxy they were given with: a value naming another host or port, or
// another user, drops the password (wiped). In memory only, except that a
// password the user wrote into the file "Save options" writes is written
// back there as it came (see write_proxy).
enum : int {
    PROXY_HTTP = 0,
    PROXY_FTP = 1,
    PROXY_KINDS = 2,
};
struct proxy_login {
    char user[OPTION_STRING_SIZE];
    char password[OPTION_STRING_SIZE];
    char host_port[OPTION_STRING_SIZE]; // The proxy they belong to.
    int has_password;
    int from_saved_file; // Read from the file that Save options writes.
    int serial;          // Changes with every change of the login.
};
extern proxy_login proxy_logins[PROXY_KINDS];
// The variable of a proxy option: http_proxy or ftp_proxy.
char *proxy_option(int kind);
// The proxy's "host:port" in an option's value: the text after its last
// "@" (a host never holds one), else the whole value.
const char *proxy_host_port(const char *value);
// Sets a proxy option from a value typed or read ("[user[:password]@]
// host:port"): the variable gets it without the password, the login the
// credentials. Also for a variable a dialog has just written: then
// `value` may be the variable itself. Null, or an error text.
const char *set_proxy_option(int kind, const unsigned char *value);
// Wipes the passwords of the proxy logins (at exit).
void wipe_proxy_logins();

// Command-line state: 0 none, DUMP_MODE_DUMP or DUMP_MODE_SOURCE.
enum : int {
    DUMP_MODE_NONE = 0,
    DUMP_MODE_DUMP = 1,
    DUMP_MODE_SOURCE = 2,
};
extern int dump_mode;
// The -dump-codepage option: the code page of -dump output, -1 for the
// locale's.
extern int dump_codepage;

// The system's name for the default User-Agent, from "uname -srm".
extern char system_name[1024];
void get_system_name();

// Parses argv[1..]; the URL given (the empty string when none) or nullptr
// when the run must end: after an error, which has been printed, or after
// an option that did all the work of the run (-help, -version, -lookup).
// The URL points into argv.
[[nodiscard]] const char *parse_command_line(int argc, char **argv);
// After parse_command_line returned nullptr: the exit code of an option
// that did the run's work (0, or 1 when -lookup found nothing), or -1 after
// an error.
extern int cmdline_finished;

// The next token of a value: blanks separate tokens, double quotes group
// blanks and are dropped, a backslash makes the next byte literal. A new
// string, or nullptr at the end of the text (or when memory ran out).
[[nodiscard]] unsigned char *read_token(const unsigned char **cursor);
// Reads the first `count` tokens of a value into `tokens`; false, with
// none kept, when the value has fewer.
[[nodiscard]] bool read_tokens(const unsigned char *value,
                               unsigned char **tokens, int count);

// Frees the first `count` tokens that read_tokens gave.
void free_tokens(unsigned char **tokens, int count);
// A token of decimal digits only, within [0, max]; -1 otherwise.
int token_small_number(const unsigned char *token, int max);
// A single digit "0" to "9" (the operating-system number of an entry), or
// -1.
int token_system_digit(const unsigned char *token);

// Value readers and writers, used through the rows.
const char *read_number(const option_desc *row, const unsigned char *value);
const char *read_string(const option_desc *row, const unsigned char *value);
void write_number(const option_desc *row, unsigned char **s, int *len);
// Whether the row's value is a string (read_string or a proxy's reader).
bool option_is_string(const option_desc *row);
void write_string(const option_desc *row, unsigned char **s, int *len);
// Starts a written line of the row: CR LF, its keyword, one space.
void start_config_line(const option_desc *row, unsigned char **s, int *len);
// Appends text in double quotes, with a backslash before any quote or
// backslash, so that read_token gives the text back.
void write_quoted(unsigned char **s, int *len, const char *text);

// A keyword that another module reads and writes. The reader and writer
// get the keyword's row of the option tables, whose variable (the code
// page of the codepage rows) they may use.
struct config_keyword {
    // The row's cfg_name: "terminal", "bind", ...; for a row of the
    // command line alone, its cmd_name.
    const char *name = nullptr;
    config_reader_fn read = nullptr;
    config_writer_fn write = nullptr; // Appends its lines; null: none.
};
// Called at start-up with a record that lives as long as the program; a
// record of the same name replaces the one registered before.
void config_register_keyword(const config_keyword *k);
// The reader and writer of the rows of registered keywords: they hand the
// line to the keyword's record, or pass over it when none is registered.
const char *read_keyword(const option_desc *row, const unsigned char *value);
void write_keyword(const option_desc *row, unsigned char **s, int *len);

// The version line and the usage text, on standard output.
void print_version();
void print_usage();

// The configuration directory, ending in "/", or nullptr when none could be
// found or made (then no file of the user is read or written).
extern unsigned char *config_home;
// Set when this run created the directory.
extern bool config_first_use;

// The path of `name` in the configuration directory: a new string, or
// nullptr when there is no directory or memory ran out.
[[nodiscard]] unsigned char *config_file_path(const char *name);

// Finds or creates the configuration directory from HOME and CONFIG_DIR;
// says so on stderr when there is none.
void get_config_home();
void free_config_home();

// Reads /etc/zemta.cfg, then zemta.cfg, html.cfg and user.cfg in the
// configuration directory; a file that cannot be read is skipped.
void load_config_files();
// Applies every line of a configuration text of `length` bytes; bad lines
// are reported on stderr with the file name and line number.
void parse_config_text(const char *file_name, const unsigned char *text,
                       int length);
// The text save_config_file writes for `table`; nullptr when memory ran
// out.
[[nodiscard]] unsigned char *config_file_text(const option_desc *table,
                                              int *len);
// Writes the rows of `table` to `name` in the configuration directory,
// replacing the old file only once the new one is complete. 0, or -1 when
// it could not be written (the caller tells the user).
int save_config_file(const char *name, const option_desc *table);
int save_main_options();
int save_html_options();

// Writes `len` bytes to `path` through a temporary file in the same
// directory ("NAME.tmp-" and six letters) that is renamed over the old
// file, so the old contents survive a kill, a crash or a full disk. The
// data is synced to the disk before the rename and the directory after
// it, so a power cut leaves the old file or the new one, never an empty
// one; a failed sync fails the save. Temporary files of `path` that a
// killed save left behind (no writer holds their lock) are removed first.
// 0 or -1 (errno set).
int write_file_atomically(const char *path, const void *data, int len,
                          int mode);
