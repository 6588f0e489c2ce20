// core/select.h: the event loop.
//
// One thread, one select() loop. Everything the program does is a handler
// called from event_loop_run: a descriptor became ready, a timer expired,
// a signal was recorded, or a deferred call is due. Handlers may call
// set_handlers, timer_add, timer_kill and defer_call freely, also for their
// own descriptor; a record still in use higher up the stack is freed
// through defer_call. Deferred calls run after every handler, timer and
// signal function, once the stack has unwound.
//
// Signals routed with signal_install only set a flag; their functions run
// from the loop. A critical signal's function runs inside the system's
// signal delivery and must touch nothing but what is safe there.
//
// Main thread only: other threads report through pipes.
#pragma once

#include "core/zemta.h"

using handler_fn = void (*)(void *data);

// The loop's own table size; the system's FD_SETSIZE is larger.
inline constexpr int LOOP_FD_SETSIZE = 256;

enum : int {
    HANDLER_READ = 0,
    HANDLER_WRITE = 1,
    HANDLER_ERROR = 2,
    HANDLER_DATA = 3,
};

// Milliseconds from a clock that only moves forward; the value wraps, so
// only differences (as computed by ms_between) mean anything.
int get_time_ms();
// a - b for two get_time_ms values, correct across the wrap.
int ms_between(int a, int b);

// Replaces all four slots of fd; three null handlers take fd out of the loop.
void set_handlers(int fd, handler_fn read, handler_fn write, handler_fn error,
                  void *data);
// The function (HANDLER_READ to HANDLER_ERROR) or the data pointer
// (HANDLER_DATA) of fd's slot; null on a bad argument.
void *get_handler(int fd, int kind);

// Timer id, or -1 when memory ran out. The timer fires once and is then
// removed; of timers due at the same moment the newest runs first.
[[nodiscard]] int timer_add(int ms, handler_fn func, void *data);
// Removes a timer that has not fired yet.
void timer_kill(int id);

// 0, also when (func, data) is already registered; -1 when memory ran out.
int defer_call(handler_fn func, void *data);
// Runs every registered deferred call, oldest first, including those that
// register while this runs.
void run_deferred_calls();

// Routes signal `sig` (below 32) to func; a null func makes the system
// ignore it.
void signal_install(int sig, handler_fn func, void *data, bool critical);
// Runs the functions of the signals recorded since the last call; 1 if any
// was, else 0.
int run_pending_signals();

// Set to end the loop at its next check.
extern bool loop_terminate;

// Clears the tables, calls startup, then turns until loop_terminate is set
// or nothing is left that could wake the loop.
void event_loop_run(handler_fn startup, void *data);

// Each turn, just before waiting, the loop calls this if it is set: the
// terminals redraw what changed.
extern handler_fn loop_redraw_hook;

// For the resource information: INFO_COUNT is the number of watched
// descriptors, INFO_TIMERS the number of timers.
int event_loop_info(int kind);
