// tests/support/run_program.cpp: spawning the program and golden files.
#include "support/run_program.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace {

// A fresh directory for the run's HOME, so no test reads or writes the
// user's own configuration.
std::string
temp_home()
{
    char tmpl[] = "/tmp/zemta-test-home-XXXXXX";
    // mkdtemp fills in the X's in place, so the template has to be a writable array.
    const char *dir = mkdtemp(tmpl);
    return dir ? dir : "/tmp";
}

void
remove_tree(const std::string &dir)
{
    // Guards the rm -rf below: only names with temp_home's prefix pass, so its fallback "/tmp" is
    // left alone.
    if (dir.rfind("/tmp/zemta-test-home-", 0) != 0)
        return;
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) {
        // Nothing to do: a leftover directory in /tmp harms no test.
    }
}

} // namespace

program_result
run_zemta(const std::vector<std::string> &args, int timeout_s,
          const std::string &cwd, const std::string &given_home,
          const std::string &locale, const output_sink &out_sink)
{
    // These values are what the caller gets when a pipe or the spawn fails: exit code -1 with
    // signal 0, whereas a killed run has a nonzero signal.
    program_result r{{}, {}, -1, 0, 0};
    std::string home = given_home.empty() ? temp_home() : given_home;

    std::vector<std::string> env_store;
    // The inherited values are dropped rather than overridden, since a name present twice leaves
    // it open which one the program finds. CONFIG_DIR is not put back.
    for (char **e = environ; *e; e++) {
        if (!std::strncmp(*e, "HOME=", 5) ||
            !std::strncmp(*e, "CONFIG_DIR=", 11) ||
            !std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) ||
            !std::strncmp(*e, "LANG=", 5) || !std::strncmp(*e, "LC_", 3))
            continue;
        env_store.emplace_back(*e);
    }
    env_store.push_back("HOME=" + home);
    // A run that may share its instance finds only those of its own test.
    env_store.push_back("XDG_RUNTIME_DIR=" + home);
    env_store.push_back("LC_ALL=" + locale);
    std::vector<char *> envp;
    // The pointers are taken only once env_store is complete: a later push_back could move the
    // strings and leave them dangling.
    for (auto &s : env_store)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_store = {ZEMTA_BINARY};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &s : argv_store)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    int out[2], err[2];
    if (pipe(out) || pipe(err))
        return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent must give up its write ends, or the reads below would never see the end of the
    // output.
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        return r;
    }

    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    // Both pipes are polled together, because a program blocked on a full error pipe would never
    // finish its standard output.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    int open_fds = 2;
    bool killed = false;
    while (open_fds > 0) {
        // The 200 ms limit brings the loop round to the deadline check even when the program
        // prints nothing.
        int n = poll(fds, 2, 200);
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Only whole seconds are compared, so the kill can come almost a second early: started at
        // 10.9 with a timeout of 30, it is due at 40.0, after 29.1 seconds. The loop then goes on
        // until both pipes end.
        if (!killed && now.tv_sec - start.tv_sec >= timeout_s) {
            kill(pid, SIGKILL);
            killed = true;
        }
        if (n <= 0)
            continue;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[65536];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0 && i == 0 && out_sink) {
                out_sink(buf, static_cast<size_t>(got));
            } else if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
            } else {
                close(fds[i].fd);
                // poll skips negative descriptors, so the other pipe can be read on alone.
                fds[i].fd = -1;
                open_fds--;
            }
        }
    }
    int status = 0;
    rusage usage = {};
    // wait4 reports the memory use of this one child, and a wait interrupted by a signal is
    // repeated.
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    r.max_rss_kb = usage.ru_maxrss;
    if (WIFEXITED(status)) {
        r.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
    }
    if (given_home.empty())
        remove_tree(home);
    return r;
}

std::string
golden(const std::string &name, const std::string &actual)
{
    std::string path = std::string(ZEMTA_GOLDEN_DIR) + "/" + name;
    const char *update = std::getenv("ZEMTA_UPDATE_GOLDEN");
    // Only the first character is looked at. The inner block closes the file, and so flushes it,
    // before it is read back below.
    if (update && *update == '1') {
        std::ofstream f(path, std::ios::binary);
        f << actual;
    }
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
