// core/main.cpp: start-up, the command-line modes and shutdown.
#include "core/main.h"

#include "core/select.h"

int exit_code;
bool init_done;
const char *program_path;
int program_argc;
char **program_argv;

static void
startup(void *)
{
}

int
zemta_main(int argc, char **argv)
{
    program_path = argc > 0 ? argv[0] : "zemta";
    program_argc = argc;
    program_argv = argv;
    event_loop_run(startup, nullptr);
    run_deferred_calls();
    check_leaks();
    return exit_code;
}
