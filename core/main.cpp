// core/main.cpp: start-up, the command-line modes and shutdown.
//
// Start-up runs inside the first turn of the event loop, so that every step
// may already register handlers and timers. The steps that belong to
// modules not yet in the program (bookmarks, joining a running instance,
// the terminal's session and the fetching of documents)
// are absent from both sequences; a run that would need them says so and
// ends.
#include "core/main.h"

#include "config/default.h"
#include "core/select.h"
#include "document/charsets.h"
#include "document/types.h"
#include "net/cookies.h"
#include "terminal/kbd.h"
#include "terminal/kbdbind.h"
#include "terminal/os_dep.h"
#include "terminal/terminal.h"
#include "ui/bfu.h"

#include <csignal>
#include <cstdio>
#include <sys/wait.h>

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

static void
dump_start(const char *url)
{
    const char *mode = dump_mode == DUMP_MODE_DUMP ? "-dump" : "-source";
    if (!*url) {
        std::fprintf(stderr, "URL expected after %s\n.", mode);
        fail_startup(EXIT_BAD_COMMAND);
        return;
    }
    std::fprintf(stderr, "%s: fetching documents is not available yet\n", mode);
    fail_startup(EXIT_BAD_COMMAND);
}

// Installed by zemta_main as the loop's start-up function.
static void
startup(void *)
{
    signal_install(SIGCHLD, reap_children, nullptr, true);
    get_system_name();
    get_config_home();
    keymaps_init();

    if (!parse_command_line(program_argc, program_argv)) {
        end_by_command_line();
        return;
    }

    // The documents' assumed code page defaults to Latin-1 before the files
    // may change it.
    html_assume_codepage = cp_lookup("ISO-8859-1");
    if (html_assume_codepage < 0)
        html_assume_codepage = 0;
    load_config_files();
    init_done = true;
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
    std::fprintf(stderr, "zemta: the interactive terminal is not available "
                         "yet; use -dump or -source\n");
    fail_startup(EXIT_TERMINAL_FAILED);
}

static void
shutdown()
{
    run_deferred_calls();
    term_destroy_all();
    run_deferred_calls();
    input_free_all();
    if (init_done)
        history_file_save();
    history_free(&goto_url_history);
    terminal_options_free_all();
    types_free();
    keymaps_free();
    cp_free_tables();
    if (init_done)
        cookies_free();
    run_deferred_calls();
    free_config_home();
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
