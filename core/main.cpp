// core/main.cpp: start-up, the command-line modes and shutdown.
//
// Start-up runs inside the first turn of the event loop, so that every step
// may already register handlers and timers. The steps that belong to
// modules not yet in the program are absent from both sequences.
//
// A start that finds a running master of its base session becomes its
// client: it loads no configuration and saves nothing, and only forwards
// its console until the master closes the socket.
#include "core/main.h"

#include "config/default.h"
#include "core/af_unix.h"
#include "core/select.h"
#include "document/charsets.h"
#include "document/fdcache.h"
#include "document/html_r.h"
#include "document/types.h"
#include "net/auth.h"
#include "net/cache.h"
#include "net/cookies.h"
#include "net/dns.h"
#include "net/http.h"
#include "net/sched.h"
#include "net/tls.h"
#include "net/url.h"
#include "terminal/kbd.h"
#include "terminal/kbdbind.h"
#include "terminal/os_dep.h"
#include "terminal/terminal.h"
#include "ui/bfu.h"
#include "ui/bookmarks.h"
#include "ui/language.h"
#include "ui/mainmenu.h"
#include "viewer/download.h"
#include "viewer/search.h"
#include "viewer/session.h"
#include "viewer/view.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

int exit_code;
bool init_done;
const char *program_path;
int program_argc;
char **program_argv;

// Critical handler of the child-terminated signal: runs inside the signal
// delivery and only reaps. Signals of several children that end together
// arrive as one, so it reaps every finished child, not just one.
static void
reap_children(void *)
{
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

static void
fail_startup(int code)
{
    exit_code = code;
    loop_terminate = true;
}

// The command line ended the run: an error, or an option such as -help
// that did the whole job (and succeeded unless it says otherwise).
static void
end_by_command_line()
{
    fail_startup(cmdline_finished >= 0 ? cmdline_finished : EXIT_BAD_COMMAND);
}

// The dump run's request. dump_pos counts the source bytes written so far.
static load_status dump_stat;
static std::int64_t dump_pos;
// The most one write takes.
inline constexpr int WRITE_PIECE = 1 << 30;
static int dump_redirects;

// Redirects followed before the dump gives up: a page that redirects to
// itself must not keep the program busy for ever.
inline constexpr int DUMP_MAX_REDIRECTS = 20;

// The referring URLs of the redirects followed. A connection keeps its
// referrer by pointer and may still run after the dump has moved on, so
// they are freed only at shutdown, after every connection.
static unsigned char *dump_referrers[DUMP_MAX_REDIRECTS];

static void
free_dump_referrers()
{
    for (unsigned char *&r : dump_referrers)
        if (r) {
            mem_free(r);
            r = nullptr;
        }
}

static void
end_dump(int code)
{
    if (code)
        exit_code = code;
    loop_terminate = true;
}

// Whether a redirect names a scheme of its own ("gopher://h/",
// "javascript:x") that the program does not know. A document's link of
// that kind reads as a relative reference, but a server that redirects
// there does not mean a page of its own: following it would only ask the
// same server for nonsense until the redirects run out.
static bool
names_unknown_scheme(const unsigned char *ref)
{
    const unsigned char *p = ref;
    if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')))
        return false;
    while ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') ||
           (*p >= '0' && *p <= '9') || *p == '+' || *p == '-' || *p == '.')
        p++;
    if (*p != ':')
        return false;
    if (!url_split(ref))
        return false;
    // "http://h" splits once it has its slash.
    unsigned char *slashed = str_dup(ref);
    if (!slashed)
        return true;
    str_concat(&slashed, "/");
    bool splits = !url_split(slashed);
    mem_free(slashed);
    return !splits;
}

static bool
is_file_url(const unsigned char *url)
{
    return !strncasecmp(as_chars(url), "file:", 5);
}

// Follows the entry's redirect with the same status record. A server may
// not send the reader to a local file: what a page could then show or
// pass on would be the reader's own files. The POST data
// goes along unless the redirect says to follow it with a plain GET.
static void
follow_redirect(load_status *stat, cache_entry_rec *e)
{
    if (stat->state >= 0)
        change_connection(stat, nullptr, PRIORITY_CANCEL);
    if (++dump_redirects > DUMP_MAX_REDIRECTS) {
        std::fprintf(stderr, "Too many redirects\n");
        end_dump(EXIT_DUMP_FAILED);
        return;
    }
    unsigned char *target = names_unknown_scheme(e->redirect)
                                ? nullptr
                                : url_join(e->url, e->redirect);
    if (!target) {
        std::fprintf(stderr, "%s\n", english_text(status_text(ST_BAD_URL)));
        end_dump(EXIT_DUMP_FAILED);
        return;
    }
    // Only an address the user gave may name another service's port: a
    // redirect there would have this program talk to a mail server, say,
    // for the page.
    if (url_port_is_restricted(target)) {
        std::fprintf(stderr,
                     "Redirect to port %d refused: it belongs to another "
                     "service\n",
                     url_port(target));
        mem_free(target);
        end_dump(EXIT_DUMP_FAILED);
        return;
    }
    if (is_file_url(target) && !is_file_url(e->url)) {
        mem_free(target);
        std::fprintf(stderr, "Redirect to a local file refused\n");
        end_dump(EXIT_DUMP_FAILED);
        return;
    }
    const unsigned char *post =
        as_bytes(std::strchr(as_chars(e->url), POST_MARK));
    if (post && !http_bugs.bug_302_redirect && !e->redirect_as_get)
        str_concat(&target, as_chars(post));
    // The entry may go away while the new request starts; keep its URL.
    unsigned char *referrer = str_dup(e->url);
    dump_referrers[dump_redirects - 1] = referrer;
    dump_pos = 0;
    if (fetch_url(target, referrer, stat, 0, 0) != 0) {
        std::fprintf(stderr, "%s\n",
                     english_text(status_text(ST_OUT_OF_MEMORY)));
        end_dump(EXIT_DUMP_FAILED);
    }
    mem_free(target);
}

// Writes what has arrived of the source from dump_pos on; false after a
// write error, which has been reported.
static bool
write_source(load_status *stat, cache_entry_rec *e)
{
    // A fragment joined from many may be longer than one write can take:
    // it goes in pieces.
    for (fragment *f : list_range<fragment>(&e->fragments)) {
        while (f->offset <= dump_pos && dump_pos < f->offset + f->length) {
            std::int64_t skip = dump_pos - f->offset;
            int want = static_cast<int>(
                std::min<std::int64_t>(f->length - skip, WRITE_PIECE));
            int n = std::max(write_all(1, fragment_data(f) + skip, want), 0);
            if (n == want) {
                dump_pos += n;
                continue;
            }
            int error = errno;
            // The transfer ends here: data that went on arriving would
            // call this again, to fail and say so again.
            change_connection(stat, nullptr, PRIORITY_CANCEL);
            if (error)
                std::fprintf(stderr, "Error writing to stdout: %s.\n",
                             std::strerror(error));
            else
                std::fprintf(stderr, "Can't write to stdout.\n");
            end_dump(EXIT_DUMP_FAILED);
            return false;
        }
    }
    // Written data may leave the cache as the transfer goes on. Not inside
    // the walk: it frees the fragments written, the walk's current one too.
    detach_request(stat, dump_pos);
    return true;
}

// Whether the dump shows the entry as plain text: everything but HTML is
// text to the reader, so markup and entities in it stay as they are.
static bool
dump_as_plain(const cache_entry_rec *e)
{
    unsigned char *type = content_type_of(e->head, e->url);
    if (!type)
        return false;
    bool is_html = !strcasecmp(as_chars(type), "text/html");
    mem_free(type);
    return !is_html;
}

// The options of the dump: a page of dump_width columns without colours
// in the code page of -dump-codepage or else of the locale, frames off,
// the user's other document settings.
static void
dump_options(doc_options *o, bool plain)
{
    static unsigned char top_level[] = "";
    *o = doc_options{};
    o->width = dump_width;
    o->height = 25;
    o->x_pos = 0;
    o->y_pos = 1;
    o->color_mode = 0;
    o->codepage = dump_codepage >= 0 ? dump_codepage : cp_from_locale();
    o->assume_codepage = html_assume_codepage;
    o->hard_assume = html_hard_assume;
    o->use_document_colours = html_use_document_colours;
    o->avoid_dark_on_black = html_avoid_dark_on_black;
    o->tables = html_tables;
    o->frames = 0;
    o->images = html_images;
    o->margin = html_margin;
    o->plain = plain;
    o->numbered_links = html_numbered_links;
    // The dump writes only the text of the lines.
    o->text_only = 1;
    o->table_order = html_table_order;
    o->text_colour = html_default_text;
    o->page_colour = html_default_page;
    o->link_colour = html_default_link;
    o->visited_colour = html_default_visited;
    o->frame_name = top_level;
}

// Formats the entry through the formatted-document cache and writes it to
// standard output; false after an error, which has been reported.
static bool
write_dump(cache_entry_rec *e)
{
    location_view vs;
    if (location_view_init(&vs, e->url) != 0) {
        std::fprintf(stderr, "%s\n",
                     english_text(status_text(ST_OUT_OF_MEMORY)));
        return false;
    }
    vs.plain = dump_as_plain(e) ? 1 : 0;
    doc_options o;
    dump_options(&o, vs.plain == 1);
    frame_view fv = {};
    fv.vstate = &vs;
    get_formatted_doc(&vs, &fv, &o);
    bool ok = fv.document != nullptr;
    if (!ok) {
        std::fprintf(stderr, "%s\n",
                     english_text(status_text(ST_OUT_OF_MEMORY)));
    } else if (write_doc_text(fv.document, 1) != 0) {
        int error = errno;
        if (error)
            std::fprintf(stderr, "Error writing to stdout: %s.\n",
                         std::strerror(error));
        else
            std::fprintf(stderr, "Can't write to stdout.\n");
        ok = false;
    } else if (fv.document->source_cut) {
        // What was written is not the whole document: a script must not
        // take it for that.
        std::fprintf(stderr, "%s: %s\n",
                     english_text(status_text(ST_OUT_OF_MEMORY)),
                     SOURCE_CUT_DETAIL);
        ok = false;
    }
    release_formatted_doc(&fv);
    drop_saved_cells(&fv);
    location_view_destroy(&vs);
    return ok;
}

// A document that is formatted is held whole, and a body that never ends
// (a server that floods) would take all memory: past the limit the dump
// stops the transfer and shows what has come. True when it did.
static bool
dump_cut_off(load_status *stat, cache_entry_rec *e)
{
    if (dump_mode != DUMP_MODE_DUMP || !e || e->length <= max_document_size)
        return false;
    if (stat->state >= 0)
        change_connection(stat, nullptr, PRIORITY_CANCEL);
    bool written = write_dump(e);
    if (written) {
        char limit[16];
        format_size_suffix(limit, max_document_size);
        std::fprintf(stderr,
                     "Document larger than %s (max-document-size): only its "
                     "beginning is shown\n",
                     limit);
    }
    end_dump(EXIT_DUMP_FAILED);
    return true;
}

// The dump record's end function: called on every state change and
// whenever data arrives.
static void
dump_end_fn(load_status *stat, void *)
{
    cache_entry_rec *e = stat->cache_entry;
    if (e && e->redirect) {
        follow_redirect(stat, e);
        return;
    }
    if (stat->state >= 0 && stat->state < ST_TRANSFERRING)
        return; // Nothing to write yet.
    if (dump_mode == DUMP_MODE_SOURCE && e && !write_source(stat, e))
        return;
    if (dump_cut_off(stat, e))
        return;
    // Formatted output waits for the whole document.
    if (stat->state >= 0)
        return;
    if (dump_mode == DUMP_MODE_DUMP && e && !write_dump(e)) {
        end_dump(EXIT_DUMP_FAILED);
        return;
    }
    if (stat->state != ST_OK) {
        int text = status_text(stat->state);
        const char *message =
            text ? english_text(text) : std::strerror(-stat->state);
        // The reason, where there is one, tells a certificate for another
        // host from an expired one.
        if (stat->error_detail)
            std::fprintf(stderr, "%s: %s\n", message, stat->error_detail);
        else
            std::fprintf(stderr, "%s\n", message);
        // The status alone reads like a server that failed the handshake.
        if (stat->state == ST_SSL_ERROR && tls_load_error())
            std::fprintf(stderr, "Cannot load the TLS library: %s\n",
                         tls_load_error());
        exit_code = EXIT_DUMP_FAILED;
    }
    loop_terminate = true;
}

static void
dump_start(const char *url)
{
    const char *mode = dump_mode == DUMP_MODE_DUMP ? "-dump" : "-source";
    if (!*url) {
        std::fprintf(stderr, "URL expected after %s\n.", mode);
        fail_startup(EXIT_BAD_COMMAND);
        return;
    }
    dump_stat.end_fn = dump_end_fn;
    dump_stat.end_data = nullptr;
    dump_pos = 0;
    dump_redirects = 0;
    // Relative file names on the command line mean the working directory.
    unsigned char *cwd = current_directory();
    unsigned char *u =
        url_from_user_input(as_bytes(url), cwd ? as_chars(cwd) : "/");
    if (cwd)
        mem_free(cwd);
    if (!u)
        u = str_dup(url);
    if (!u || fetch_url(u, nullptr, &dump_stat, 0, 0) != 0)
        fail_startup(EXIT_BAD_COMMAND);
    if (u)
        mem_free(u);
}

void
register_modules()
{
    cp_register_keywords();
    types_register_keywords();
    terminal_register_keywords();
    bind_register_keywords();
    language_register_keywords();
    register_protocol_programs();
    format_cache_register();
    http_set_charset_names(cp_wire_name, CP_COUNT);
}

// What the listener calls for each peer of this user: the socket becomes
// a terminal whose first event brings the peer's session request.
static void
accept_terminal(int fd)
{
    if (!term_init(fd, fd, session_window_handler))
        close(fd);
}

// The client run: the console goes to the master over fd, with the
// request for the first session of the new terminal.
static void
start_client(int fd, const char *url)
{
    int len = 0;
    unsigned char *block =
        make_session_start_info(base_session, as_bytes(url), &len);
    if (!block) {
        close(fd);
        fail_startup(EXIT_BAD_COMMAND);
        return;
    }
    set_nonblocking(fd);
    int started = input_start(console_input_fd(), console_output_fd(), fd, fd,
                              console_control_fd(), block, len);
    mem_free(block);
    if (started < 0) {
        close(fd);
        fail_startup(EXIT_TERMINAL_FAILED);
        return;
    }
    install_terminal_signals(nullptr);
}

// Installed by zemta_main as the loop's start-up function.
static void
startup(void *)
{
    init_translations();
    register_modules();
    signal_install(SIGCHLD, reap_children, nullptr, true);
    get_system_name();
    get_config_home();
    keymaps_init();

    const char *first_url = parse_command_line(program_argc, program_argv);
    if (!first_url) {
        end_by_command_line();
        return;
    }
    if (!no_connect) {
        int fd = instance_listen_or_connect(base_session, accept_terminal);
        if (fd >= 0) {
            start_client(fd, first_url);
            return;
        }
    }

    // The documents' assumed code page defaults to Latin-1 before the files
    // may change it.
    html_assume_codepage = cp_lookup("ISO-8859-1");
    if (html_assume_codepage < 0)
        html_assume_codepage = 0;
    // A terminal type that the files do not describe shows the text in
    // the code page of the user's locale.
    default_terminal_options.charset = cp_from_locale();
    load_config_files();
    init_done = true;
    bookmarks_load();
    history_file_load();
    cookies_init();
    // The second pass lets the command line override the configuration
    // files.
    const char *url = parse_command_line(program_argc, program_argv);
    if (!url) {
        end_by_command_line();
        return;
    }
    if (dump_mode != DUMP_MODE_NONE) {
        dump_start(url);
        return;
    }
    // The interactive run: the console becomes a terminal whose first
    // session opens the URL.
    main_menu_set_session_ops(&session_menu_ops);
    bookmarks_set_session_ops(&session_bookmark_ops);
    int len = 0;
    unsigned char *block =
        make_session_start_info(base_session, as_bytes(url), &len);
    if (!block || open_console_terminal(console_input_fd(), console_output_fd(),
                                        console_control_fd(), block, len,
                                        session_window_handler) < 0)
        fail_startup(EXIT_TERMINAL_FAILED);
}

static void
shutdown()
{
    instance_close();
    run_deferred_calls();
    end_all_downloads();
    run_deferred_calls();
    term_destroy_all();
    run_deferred_calls();
    input_free_all();
    conn_abort_all();
    free_dump_referrers();
    free_retired_referrers(true);
    dns_release();
    tls_context_free();
    // Every user of memory gives it all back, in the order it is asked to
    // under memory pressure.
    dns_cache_shrink(true);
    format_cache_trim(true);
    cache_shrink(true);
    drop_stale_formatted();
    if (init_done)
        history_file_save();
    free_history_lists();
    history_free(&search_history);
    terminal_options_free_all();
    types_free();
    if (init_done)
        bookmarks_save();
    keymaps_free();
    cp_free_tables();
    http_release();
    auth_release();
    wipe_proxy_logins();
    if (init_done)
        cookies_free();
    run_deferred_calls();
    free_config_home();
    free_translations();
    platform_release();
    signal_install(SIGCHLD, nullptr, nullptr, false);
}

int
zemta_main(int argc, char **argv)
{
    program_path = argc > 0 ? argv[0] : "zemta";
    program_argc = argc;
    program_argv = argv;
    event_loop_run(startup, nullptr);
    shutdown();
    check_leaks();
    return exit_code;
}
