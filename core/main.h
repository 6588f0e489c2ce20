// core/main.h: start-up, the command-line modes and shutdown.
//
// zemta_main runs the event loop with the start-up function, which brings
// the subsystems up in a fixed order and decides what kind of run this is
// (interactive or dump), then shuts them down in the reverse order, runs the
// leak check and returns the exit code.
//
// This is the one module above every layer: it includes what it wires
// together, and hands each higher module's records (configuration
// keywords, the code-page names of the HTTP client) to the lower module
// that serves them, so that no lower module includes a higher one.
#pragma once

// Exit codes of the program.
enum : int {
    EXIT_NORMAL = 0,
    EXIT_DUMP_FAILED = 1,     // The dump's fetch or the write to stdout failed.
    EXIT_TERMINATED = 2,      // Ended by the termination signal.
    EXIT_BAD_COMMAND = 3,     // Bad command line, or the first request failed.
    EXIT_TERMINAL_FAILED = 4, // Setting up the terminal failed.
};

// What main() returns; set together with loop_terminate.
extern int exit_code;
// Set once the configuration and the user's files are loaded; shutdown
// saves them only then.
extern bool init_done;

// The program path, argument count and vector, for the command-line parser.
extern const char *program_path;
extern int program_argc;
extern char **program_argv;

int zemta_main(int argc, char **argv);

// Registers what the higher modules hand to the lower ones; the start-up
// does it first. Doing it again changes nothing.
void register_modules();
