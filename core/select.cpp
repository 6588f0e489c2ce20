// core/select.cpp: descriptor handlers, timers, deferred calls, signals and
// the loop that runs them.
#include "core/select.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <sys/select.h>

// One slot per descriptor; the three handlers share one data pointer.
struct fd_slot {
    handler_fn read;
    handler_fn write;
    handler_fn error;
    void *data;
};

static fd_slot handlers[LOOP_FD_SETSIZE];
// Wanted sets mirror the table: a bit is set exactly when the handler is.
static fd_set want[3];
// What select() reported this turn; set_handlers clears bits here too so a
// handler removed during dispatch is not called any more in this turn.
static fd_set ready[3];
static int w_max;

// A timer on `timers`, which is kept sorted by `interval`, smallest first.
struct timer {
    list_anchor link;
    int interval; // Milliseconds remaining.
    handler_fn func;
    void *data;
    int id;
};

static list_anchor timers = {&timers, &timers};
static int timer_id_counter;
static int timer_base;

// A call registered by defer_call; the list holds each (func, data) once.
struct deferred_call {
    list_anchor link;
    handler_fn func;
    void *data;
};

static list_anchor deferred = {&deferred, &deferred};

struct signal_entry {
    handler_fn func;
    void *data;
    bool critical;
};

inline constexpr int NUM_SIGNALS = 32;
static signal_entry signal_table[NUM_SIGNALS];
static volatile std::sig_atomic_t signal_pending[NUM_SIGNALS];

bool loop_terminate;
handler_fn loop_redraw_hook;

int
get_time_ms()
{
    // A monotonic clock: timers must not fire early or late when the time
    // of day is set. Unsigned arithmetic wraps without overflowing.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    auto ms = static_cast<std::uint32_t>(ts.tv_sec) * 1000u +
              static_cast<std::uint32_t>(ts.tv_nsec / 1000000);
    return static_cast<int>(ms);
}

int
ms_between(int a, int b)
{
    return static_cast<int>(static_cast<std::uint32_t>(a) -
                            static_cast<std::uint32_t>(b));
}

void
set_handlers(int fd, handler_fn read, handler_fn write, handler_fn error,
             void *data)
{
    if (static_cast<unsigned>(fd) >= LOOP_FD_SETSIZE) {
        internal_error("set_handlers: handle %d >= FD_SETSIZE %d", fd,
                       LOOP_FD_SETSIZE);
        return;
    }
    handlers[fd] = {read, write, error, data};
    handler_fn fns[3] = {read, write, error};
    for (int k = 0; k < 3; k++) {
        if (fns[k]) {
            FD_SET(fd, &want[k]);
        } else {
            FD_CLR(fd, &want[k]);
            FD_CLR(fd, &ready[k]);
        }
    }
    if (read || write || error) {
        if (w_max <= fd)
            w_max = fd + 1;
    } else if (fd == w_max - 1) {
        int i = fd - 1;
        while (i >= 0 && !FD_ISSET(i, &want[0]) && !FD_ISSET(i, &want[1]) &&
               !FD_ISSET(i, &want[2]))
            i--;
        w_max = i + 1;
    }
}

void *
get_handler(int fd, int kind)
{
    if (static_cast<unsigned>(fd) >= LOOP_FD_SETSIZE) {
        internal_error("get_handler: handle %d >= FD_SETSIZE %d", fd,
                       LOOP_FD_SETSIZE);
        return nullptr;
    }
    switch (kind) {
    case HANDLER_READ:
        return reinterpret_cast<void *>(handlers[fd].read);
    case HANDLER_WRITE:
        return reinterpret_cast<void *>(handlers[fd].write);
    case HANDLER_ERROR:
        return reinterpret_cast<void *>(handlers[fd].error);
    case HANDLER_DATA:
        return handlers[fd].data;
    default:
        internal_error("get_handler: bad type %d", kind);
        return nullptr;
    }
}

int
timer_add(int ms, handler_fn func, void *data)
{
    auto *t = static_cast<timer *>(mem_alloc(sizeof(timer)));
    if (!t)
        return -1;
    t->interval = ms;
    t->func = func;
    t->data = data;
    t->id = timer_id_counter++;
    // Before the first timer that is due at the same time or later, so the
    // newest of equal timers runs first.
    list_anchor *a = timers.next;
    while (a != &timers && list_entry<timer>(a)->interval < ms)
        a = a->next;
    list_add_after(a->prev, &t->link);
    return t->id;
}

void
timer_kill(int id)
{
    int killed = 0;

    for (list_anchor *a = timers.next; a != &timers; a = a->next) {
        timer *t = list_entry<timer>(a);
        if (t->id != id)
            continue;
        a = a->prev; // Step back first: `a` must stay on the list.
        list_remove(&t->link);
        mem_free(t);
        killed++;
    }
    if (killed == 0)
        internal_error("trying to kill nonexisting timer");
    else if (killed > 1)
        internal_error("more timers with same id");
}

int
defer_call(handler_fn func, void *data)
{
    for (deferred_call *d : list_range<deferred_call>(&deferred))
        if (d->func == func && d->data == data)
            return 0;
    auto *d = static_cast<deferred_call *>(mem_alloc(sizeof(deferred_call)));
    if (!d)
        return -1;
    d->func = func;
    d->data = data;
    list_add_first(&deferred, &d->link);
    return 0;
}

void
run_deferred_calls()
{
    while (!list_is_empty(&deferred)) {
        deferred_call *d = list_entry<deferred_call>(deferred.prev);
        handler_fn func = d->func;
        void *data = d->data;
        list_remove(&d->link);
        mem_free(d);
        func(data);
    }
}

// Runs in the system's signal delivery: critical functions at once, the
// others only recorded for the loop.
static void
got_signal(int sig)
{
    if (sig < 0 || sig >= NUM_SIGNALS) {
        report_error("ERROR: bad signal number: %d", sig);
        return;
    }
    if (!signal_table[sig].func)
        return;
    if (signal_table[sig].critical) {
        int saved_errno = errno;
        signal_table[sig].func(signal_table[sig].data);
        errno = saved_errno;
        return;
    }
    signal_pending[sig] = 1;
}

void
signal_install(int sig, handler_fn func, void *data, bool critical)
{
    if (sig < 0 || sig >= NUM_SIGNALS) {
        internal_error("bad signal number: %d", sig);
        return;
    }
    struct sigaction sa = {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    if (!func) {
        sa.sa_handler = SIG_IGN;
        sigaction(sig, &sa, nullptr);
        signal_table[sig] = {};
        return;
    }
    signal_table[sig] = {func, data, critical};
    sa.sa_handler = got_signal;
    sigaction(sig, &sa, nullptr);
}

int
run_pending_signals()
{
    int any = 0;
    for (int sig = 0; sig < NUM_SIGNALS; sig++) {
        if (!signal_pending[sig])
            continue;
        any = 1;
        signal_pending[sig] = 0;
        if (signal_table[sig].func)
            signal_table[sig].func(signal_table[sig].data);
        run_deferred_calls();
    }
    return any;
}

// Counts the timers down to now and runs those that are due. A callback
// that adds a timer of 0 ms sees it run in the same pass.
static void
check_timers()
{
    int now = get_time_ms();
    int delta = ms_between(now, timer_base);
    for (timer *t : list_range<timer>(&timers))
        t->interval -= delta;
    while (!list_is_empty(&timers)) {
        timer *t = list_entry<timer>(timers.next);
        if (t->interval > 0)
            break;
        list_remove(&t->link);
        handler_fn func = t->func;
        void *data = t->data;
        mem_free(t);
        func(data);
        run_deferred_calls();
    }
    timer_base = now;
}

// Calls the handlers of the descriptors that select() reported. Each
// handler is read from the table just before its call, since an earlier
// one may have replaced it.
static void
dispatch_ready(int n)
{
    for (int fd = 0; n > 0 && fd < w_max; fd++) {
        bool any = false;
        for (int k = 0; k < 3; k++) {
            if (!FD_ISSET(fd, &ready[k]))
                continue;
            any = true;
            handler_fn fns[3] = {handlers[fd].read, handlers[fd].write,
                                 handlers[fd].error};
            if (fns[k]) {
                fns[k](handlers[fd].data);
                run_deferred_calls();
            }
        }
        if (any)
            n--;
    }
}

void
event_loop_run(handler_fn startup, void *data)
{
    for (int i = 0; i < NUM_SIGNALS; i++) {
        signal_pending[i] = 0;
        signal_table[i] = {};
    }
    for (auto &set : want)
        FD_ZERO(&set);
    for (auto &set : ready)
        FD_ZERO(&set);
    w_max = 0;
    timer_base = get_time_ms();
    std::signal(SIGPIPE, SIG_IGN);

    startup(data);
    run_deferred_calls();

    while (!loop_terminate) {
        run_pending_signals();
        check_timers();
        if (loop_redraw_hook)
            loop_redraw_hook(nullptr);

        timeval tv = {};
        timeval *timeout = nullptr;
        if (!list_is_empty(&timers)) {
            int ms = list_entry<timer>(timers.next)->interval + 1;
            if (ms < 0)
                ms = 0;
            tv.tv_sec = ms / 1000;
            tv.tv_usec = (ms % 1000) * 1000;
            timeout = &tv;
        }
        for (int k = 0; k < 3; k++)
            ready[k] = want[k];

        if (loop_terminate)
            break;
        if (w_max == 0 && list_is_empty(&timers))
            break; // Nothing could ever wake the loop.
        if (run_pending_signals())
            continue;

        int n = select(w_max, &ready[0], &ready[1], &ready[2], timeout);
        if (n < 0) {
            if (errno != EINTR)
                report_error("ERROR: select failed: %d", errno);
            continue;
        }
        run_pending_signals();
        check_timers();
        dispatch_ready(n);
    }
}

int
event_loop_info(int kind)
{
    switch (kind) {
    case INFO_COUNT: {
        int n = 0;
        for (int fd = 0; fd < LOOP_FD_SETSIZE; fd++)
            if (handlers[fd].read || handlers[fd].write || handlers[fd].error)
                n++;
        return n;
    }
    case INFO_TIMERS: {
        int n = 0;
        for ([[maybe_unused]] timer *t : list_range<timer>(&timers))
            n++;
        return n;
    }
    default:
        internal_error("event_loop_info: bad request %d", kind);
        return 0;
    }
}
