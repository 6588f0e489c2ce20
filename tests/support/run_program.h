// tests/support/run_program.h: runs the zemta binary as a user would, for
// end-to-end tests of its output and exit code.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

struct program_result {
    std::string out; // Standard output.
    std::string err; // Standard error.
    int exit_code;   // -1 when the program was killed by a signal.
    int signal;      // The signal that ended it, or 0.
    long max_rss_kb; // The most memory it held at once.
};

// Runs the program with `args` (without argv[0]) in a CONFIG_DIR-free
// environment, with standard input from /dev/null, in the directory `cwd`
// (the test's own when empty). HOME is `home`, or a temporary directory
// made and removed for this run when `home` is empty; it is also the run's
// XDG_RUNTIME_DIR, so that instances of other tests are never joined. The
// locale is LC_ALL=`locale` (the C locale unless a test asks for another),
// so that the output does not depend on the environment the tests run in.
// The run is killed after `timeout_s` seconds, which the result then
// reports as SIGKILL.
// With `out_sink`, standard output goes to it as it arrives instead of
// into `out`: for outputs too large to hold.
using output_sink = std::function<void(const char *bytes, std::size_t n)>;
program_result run_zemta(const std::vector<std::string> &args,
                         int timeout_s = 30, const std::string &cwd = "",
                         const std::string &home = "",
                         const std::string &locale = "C",
                         const output_sink &out_sink = nullptr);

// The contents of a file in tests/golden/; with ZEMTA_UPDATE_GOLDEN=1 in the
// environment the file is first rewritten with `actual`.
std::string golden(const std::string &name, const std::string &actual);
