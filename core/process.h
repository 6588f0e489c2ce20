// core/process.h: worker threads, commands and descriptors.
//
// The platform's process and thread helpers, below every layer that starts
// a lookup thread, runs a command or opens a pipe. Commands run through
// /bin/sh -c under a keeper process that does not signal SIGCHLD: the
// program's reaper collects every finished child it is told about, and a
// command's exit status must stay for the thread that waits for it.
//
// Main thread only, except spawn_worker's function, exe, start_process and
// wait_process, which may run in a worker thread and use no allocator of
// the program.
#pragma once

#include <sys/types.h>

// Runs fn(copy of data, write end of a pipe) in a new thread with a small
// stack and every signal blocked; when fn returns, one byte is written to
// the pipe and it is closed. The read end (non-blocking) or -1. fn must not
// use the program's allocator or touch program data.
using worker_fn = void (*)(void *data, int fd);
[[nodiscard]] int spawn_worker(worker_fn fn, const void *data, int len);

// Runs command through /bin/sh -c and waits for it: its exit status, 128
// plus the signal number when a signal ended it, or -1 when no process
// could be started. Safe in a worker thread.
int exe(const char *command);

// What a new process gets: the program, its arguments, the descriptors
// to put at 0, 1 and 2 (-1 keeps the one inherited), and whether it gets a
// process group of its own (so that it can be killed with its children).
// No other descriptor of the program reaches the command or its keeper.
// The stack is where the command's process starts; start_process sets it.
struct process_start {
    const char *path;
    char *const *argv;
    int fds[3];
    bool own_group;
    char *command_stack;
};

// Starts the keeper of a command: like fork, but with no exit signal, so
// that only wait_process collects it. The keeper's pid, or -1.
pid_t start_process(process_start *start);
// Waits for a keeper: the command's exit status, 128 plus the number of the
// signal that ended it, or -1.
int wait_process(pid_t pid);

// Replaces in place every byte that is not an ASCII letter, a digit or one
// of @ + - . _ by _, and a leading - as well, so that the text can go on a
// command line without becoming several words or an option.
void shell_sanitize(unsigned char *text);

// The working directory as a new string, or nullptr when it cannot be had.
[[nodiscard]] unsigned char *current_directory();
// The running program's executable, an absolute path with every symbolic
// link resolved, as a new string; nullptr when the system does not say.
[[nodiscard]] unsigned char *executable_path();
// A pipe whose ends are closed in programs the process starts; 0 or -1.
int make_pipe(int fds[2]);
// Makes reads and writes on fd return at once instead of waiting; 0 or -1.
int set_nonblocking(int fd);
// Descriptors carry bytes unchanged on Linux; kept for the callers that
// must say so on other systems.
void set_binary(int fd);
