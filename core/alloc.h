// core/alloc.h: the debugging allocator and the error printers.
//
// Every block the program uses comes from mem_alloc or mem_realloc, which
// put a header in front of it naming the caller's source position and link
// it on one list, newest first. check_leaks, called as the very last step of
// the program, prints what is still on that list and ends the run with a
// core dump. A request for zero bytes gives MEM_EMPTY, which owns nothing
// and may be freed or resized like any other block.
//
// NULL from mem_alloc or mem_realloc means out of memory (the message has
// already been printed); the caller gives up its current step and leaves its
// structures as they were. Freeing or resizing NULL is an internal error.
//
// Not thread-safe: only the main thread allocates here. Helper threads use
// the system allocator for their own copies.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

// What a zero-byte request returns: non-null, all bits set, no header.
inline void *const MEM_EMPTY = reinterpret_cast<void *>(~std::uintptr_t{0});

// Running sum of the sizes of all live blocks. Each block's size fits an
// int; their sum need not (a local file of several gigabytes is held whole).
extern long mem_total;
// The highest mem_total has reached since it was last set (to mem_total):
// what an operation held at its worst, for tests and measurements.
extern long mem_peak;
// Requests refused so far: code that builds a long output with appends it
// does not check one by one compares this before and after.
extern long mem_failures;

[[nodiscard]] void *mem_alloc(const char *file, int line, std::size_t size);
void mem_free(const char *file, int line, void *block);
[[nodiscard]] void *mem_realloc(const char *file, int line, void *block,
                                std::size_t size);

// The forms callers use: the source position is the caller's own.
[[nodiscard]] inline void *
mem_alloc(std::size_t size, const char *file = __builtin_FILE(),
          int line = __builtin_LINE())
{
    return mem_alloc(file, line, size);
}

inline void
mem_free(void *block, const char *file = __builtin_FILE(),
         int line = __builtin_LINE())
{
    mem_free(file, line, block);
}

[[nodiscard]] inline void *
mem_realloc(void *block, std::size_t size, const char *file = __builtin_FILE(),
            int line = __builtin_LINE())
{
    return mem_realloc(file, line, block, size);
}

// A block of `count` objects of T, cleared to zero bytes. For plain records
// only; NULL when memory ran out.
template <class T>
[[nodiscard]] T *mem_calloc(std::size_t count = 1,
                            const char *file = __builtin_FILE(),
                            int line = __builtin_LINE());

// Room in *array, of *allocated entries, for `need` entries: the array
// grows to twice its size at least (8 entries at first). False, with the
// array as it was, when memory ran out or the size would not fit an int.
template <class T>
[[nodiscard]] bool array_reserve(T **array, int *allocated, long need,
                                 const char *file = __builtin_FILE(),
                                 int line = __builtin_LINE());

// Zeroes n bytes with stores the compiler may not drop: for memory that
// held a secret (a password, a login line) before it is freed or reused.
void mem_wipe(void *p, std::size_t n);

// Gives the memory freed blocks took back to the system where the
// underlying allocator keeps it for reuse, so that after the caches are
// flushed the system counts what the program holds. Under the address
// sanitizer this also empties its quarantine of freed blocks.
void mem_trim();

// Returns only when no block is live; otherwise prints the leak report and
// ends the program with a core dump.
void check_leaks();

// mem_trim once a mebibyte or more was freed since it last ran, and never
// under the address sanitizer, whose quarantine must keep freed blocks to
// catch late uses: called where a large structure may just have gone, so
// that its pages do not stay resident beside the next one's.
void mem_trim_after_large_free();

// Frees a block when the scope ends unless release() was called: for
// functions that build a record in several steps and may give up halfway.
class mem_guard {
  public:
    explicit mem_guard(void *block) : block_(block) {}
    mem_guard(const mem_guard &) = delete;
    mem_guard &operator=(const mem_guard &) = delete;
    ~mem_guard()
    {
        if (block_)
            mem_free(block_);
    }
    void *release()
    {
        void *b = block_;
        block_ = nullptr;
        return b;
    }

  private:
    void *block_;
};

// Test hooks. After mem_fail_after(n) the n-th allocation from now (1 for
// the next one) fails as if the system were out of memory; 0 turns that
// off. mem_alloc_count counts every allocation request that reached the
// system allocator or was failed by the hook.
void mem_fail_after(int n);
extern long mem_alloc_count;

// Error position, set by the internal_error and debug_message macros just
// before they call the printer.
extern const char *err_file;
extern int err_line;

// Whether the printers pause one second after a message so the user can
// read it before the screen is redrawn. Tests turn it off.
extern bool error_pause;

// Called once, before anything is printed, by internal_error and by the
// leak report: the console side puts the user's terminal back into its
// normal mode there, so that the message can be read and the shell used.
// It is cleared before the call; nullptr when nothing needs doing.
extern void (*fatal_exit_hook)();

// Bell, message, newline, pause.
[[gnu::format(printf, 1, 2)]] void report_error(const char *format, ...);

// An inconsistency that correct operation never reaches: prints the message
// in bold with the source position and forces a core dump.
[[noreturn, gnu::format(printf, 1, 2)]] void internal_error(const char *format,
                                                            ...);
#define internal_error(...)                                                    \
    (err_file = __FILE__, err_line = __LINE__, (internal_error)(__VA_ARGS__))

[[gnu::format(printf, 1, 2)]] void debug_message(const char *format, ...);
#define debug_message(...)                                                     \
    (err_file = __FILE__, err_line = __LINE__, (debug_message)(__VA_ARGS__))

template <class T>
T *
mem_calloc(std::size_t count, const char *file, int line)
{
    static_assert(std::is_trivially_copyable_v<T>,
                  "blocks from the allocator hold plain records");
    if (count > SIZE_MAX / sizeof(T))
        return nullptr;
    void *p = mem_alloc(file, line, count * sizeof(T));
    if (p && p != MEM_EMPTY)
        std::memset(p, 0, count * sizeof(T));
    return static_cast<T *>(p);
}

template <class T>
bool
array_reserve(T **array, int *allocated, long need, const char *file, int line)
{
    static_assert(std::is_trivially_copyable_v<T>,
                  "blocks from the allocator hold plain records");
    if (need <= *allocated)
        return true;
    long want = 2L * *allocated;
    if (want < need)
        want = need;
    if (want < 8)
        want = 8;
    if (want > INT_MAX / static_cast<long>(sizeof(T)))
        return false;
    auto size = static_cast<std::size_t>(want) * sizeof(T);
    void *p = *array ? mem_realloc(file, line, *array, size)
                     : mem_alloc(file, line, size);
    if (!p)
        return false;
    *array = static_cast<T *>(p);
    *allocated = static_cast<int>(want);
    return true;
}
