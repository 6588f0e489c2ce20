// core/alloc.cpp: the debugging allocator, the error printers, and the
// shared list, string and number helpers of core/zemta.h.
#include "core/zemta.h"

#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <strings.h>
#include <unistd.h>

// The header in front of every block. Its alignment keeps the caller's area
// aligned for any type.
struct alignas(std::max_align_t) mem_block {
    list_anchor link; // On `blocks`, newest first.
    int size;         // What the caller asked for.
    int line;
    const char *file;
};
static_assert(std::is_standard_layout_v<mem_block>);

static list_anchor blocks = {&blocks, &blocks};
long mem_total;
long mem_peak;
long mem_failures;
long mem_alloc_count;
// Bytes freed since the allocator last gave memory back.
static long freed_since_trim;
static int fail_countdown;

const char *err_file = "";
int err_line;
bool error_pause = true;
void (*fatal_exit_hook)();

static mem_block *
header_of(void *area)
{
    return static_cast<mem_block *>(area) - 1;
}

static void *
area_of(mem_block *b)
{
    return b + 1;
}

void
mem_fail_after(int n)
{
    fail_countdown = n;
}

// The test hook's verdict on the request being made now.
static bool
injected_failure()
{
    mem_alloc_count++;
    if (fail_countdown <= 0)
        return false;
    return --fail_countdown == 0;
}

void *
mem_alloc(const char *file, int line, std::size_t size)
{
    if (size == 0)
        return MEM_EMPTY;
    mem_block *b = nullptr;
    if (!injected_failure() && size <= INT_MAX - sizeof(mem_block))
        b = static_cast<mem_block *>(
            std::malloc(sizeof(mem_block) + size)); // check-source: allow
    if (!b) {
        mem_failures++;
        report_error("ERROR: out of memory (malloc returned NULL)\n");
        return nullptr;
    }
    mem_total += static_cast<long>(size);
    if (mem_total > mem_peak)
        mem_peak = mem_total;
    b->size = static_cast<int>(size);
    b->line = line;
    b->file = file;
    list_add_first(&blocks, &b->link);
    return area_of(b);
}

void
mem_free(const char *file, int line, void *block)
{
    if (block == MEM_EMPTY)
        return;
    if (!block) {
        err_file = file;
        err_line = line;
        (internal_error)("mem_free(NULL)");
    }
    mem_block *b = header_of(block);
    list_remove(&b->link);
    mem_total -= b->size;
    freed_since_trim += b->size;
    std::free(b); // check-source: allow
}

void *
mem_realloc(const char *file, int line, void *block, std::size_t size)
{
    if (block == MEM_EMPTY)
        return mem_alloc(file, line, size);
    if (!block) {
        err_file = file;
        err_line = line;
        (internal_error)("mem_realloc(NULL, %d)", static_cast<int>(size));
    }
    if (size == 0) {
        mem_free(file, line, block);
        return MEM_EMPTY;
    }
    mem_block *old = header_of(block);
    mem_block *b = nullptr;
    if (!injected_failure() && size <= INT_MAX - sizeof(mem_block))
        b = static_cast<mem_block *>(
            std::realloc(old, sizeof(mem_block) + size)); // check-source: allow
    if (!b) {
        mem_failures++;
        report_error("ERROR: out of memory (realloc returned NULL)\n");
        return nullptr;
    }
    // The block keeps its place on the list; only its neighbours need to
    // learn where it went.
    b->link.next->prev = &b->link;
    b->link.prev->next = &b->link;
    mem_total += static_cast<long>(size) - b->size;
    if (mem_total > mem_peak)
        mem_peak = mem_total;
    b->size = static_cast<int>(size);
    return area_of(b);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEMTA_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZEMTA_ADDRESS_SANITIZER 1
#endif

#ifdef ZEMTA_ADDRESS_SANITIZER
// The sanitizer's own interface, which its runtime always provides.
extern "C" void __sanitizer_purge_allocator();
#endif

void
mem_wipe(void *p, std::size_t n)
{
    volatile auto *v = static_cast<volatile unsigned char *>(p);
    while (n--)
        *v++ = 0;
}

void
mem_trim()
{
    freed_since_trim = 0;
#ifdef ZEMTA_ADDRESS_SANITIZER
    // Its quarantine holds freed blocks back to catch late uses; a block
    // is reused, and its memory returned, only once it has left.
    __sanitizer_purge_allocator();
#elif defined(__GLIBC__)
    malloc_trim(0); // check-source: allow
#endif
}

// Less is not worth a walk over the whole heap.
inline constexpr long TRIM_AFTER = 1 << 20;

void
mem_trim_after_large_free()
{
#ifndef ZEMTA_ADDRESS_SANITIZER
    if (freed_since_trim >= TRIM_AFTER)
        mem_trim();
#endif
}

// Ends the program so that the system writes a core dump. The default
// action is restored first: a handler of our own (or a sanitizer's) must not
// turn the dump into something else.
// The hook runs at most once, even if it fails in its turn.
static void
run_fatal_exit_hook()
{
    void (*hook)() = fatal_exit_hook;
    fatal_exit_hook = nullptr;
    if (hook)
        hook();
}

[[noreturn]] static void
force_core_dump()
{
    std::fprintf(stderr, "\n\033[1m%s\033[0m\n", "Forcing core dump");
    std::fflush(stderr);
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
    std::abort();
}

void
check_leaks()
{
    if (mem_total == 0)
        return;
    run_fatal_exit_hook();
    std::fprintf(stderr, "\n\033[1mMemory leak by %ld bytes\033[0m\n",
                 mem_total);
    std::fprintf(stderr, "\nList of blocks: ");
    const char *separator = "";
    for (mem_block *b : list_range<mem_block>(&blocks)) {
        std::fprintf(stderr, "%s%p:%d @ %s:%d", separator, area_of(b), b->size,
                     b->file, b->line);
        separator = ", ";
    }
    std::fprintf(stderr, "\n");
    force_core_dump();
}

static void
pause_after_message()
{
    if (error_pause)
        sleep(1);
}

// The message with the error position in front of the caller's format.
[[gnu::format(printf, 2, 0)]] static void
print_positioned(const char *what, const char *format, va_list ap)
{
    std::fprintf(stderr, "%s at %s:%d: ", what, err_file, err_line);
    std::vfprintf(stderr, format, ap);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void
report_error(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::fputc(7, stderr);
    std::vfprintf(stderr, format, ap);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    va_end(ap);
    pause_after_message();
}

void(internal_error)(const char *format, ...)
{
    run_fatal_exit_hook();
    va_list ap;
    va_start(ap, format);
    std::fputc(7, stderr);
    print_positioned("\033[1mINTERNAL ERROR\033[0m", format, ap);
    va_end(ap);
    pause_after_message();
    force_core_dump();
}

void(debug_message)(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    print_positioned("DEBUG MESSAGE", format, ap);
    va_end(ap);
    pause_after_message();
}

void
list_free_all(list_anchor *anchor)
{
    while (!list_is_empty(anchor)) {
        list_anchor *first = anchor->next;
        list_remove(first);
        mem_free(first);
    }
}

unsigned char *
str_new(int *len, const char *file, int line)
{
    auto *s = static_cast<unsigned char *>(mem_alloc(file, line, STR_GRAIN));
    if (!s)
        return nullptr;
    s[0] = 0;
    *len = 0;
    return s;
}

// The size of the block of a string of length l: the smallest multiple of
// the step strictly larger than l. The step grows with the length beyond
// STR_GRAIN_LIMIT, so the block does too, by an eighth at least.
static long
str_block_size(long l)
{
    long step = STR_GRAIN;
    if (l >= STR_GRAIN_LIMIT)
        while (step * 16 <= l)
            step *= 2;
    return (l / step + 1) * step;
}

bool
str_add_bytes(unsigned char **s, int *len, const void *bytes, int count)
{
    int l = *len;
    if (count < 0 || count > INT_MAX / 2 - l - STR_GRAIN)
        return false;
    // The block grows only when the new length reaches its end.
    long size = str_block_size(l + count);
    if (size != str_block_size(l)) {
        void *p = mem_realloc(*s, static_cast<std::size_t>(size));
        if (!p)
            return false;
        *s = static_cast<unsigned char *>(p);
    }
    if (count)
        std::memcpy(*s + l, bytes, static_cast<std::size_t>(count));
    (*s)[l + count] = 0;
    *len = l + count;
    return true;
}

bool
str_add(unsigned char **s, int *len, const char *text)
{
    return str_add_bytes(s, len, text, static_cast<int>(std::strlen(text)));
}

bool
str_add(unsigned char **s, int *len, const unsigned char *text)
{
    return str_add(s, len, as_chars(text));
}

bool
str_add_char(unsigned char **s, int *len, unsigned char byte)
{
    return str_add_bytes(s, len, &byte, 1);
}

void
text_add_bytes(text_buf *t, const void *bytes, int count)
{
    if (!t->failed && !str_add_bytes(&t->s, &t->len, bytes, count))
        t->failed = true;
}

void
text_add(text_buf *t, const char *text)
{
    text_add_bytes(t, text, static_cast<int>(std::strlen(text)));
}

void
text_add(text_buf *t, const unsigned char *text)
{
    text_add(t, as_chars(text));
}

void
text_add_number(text_buf *t, long number)
{
    char buf[24];
    format_decimal(buf, sizeof buf, number);
    text_add(t, buf);
}

bool
starts_with_nocase(const unsigned char *s, const char *prefix)
{
    return !strncasecmp(as_chars(s), prefix, std::strlen(prefix));
}

bool
str_add_number(unsigned char **s, int *len, long number)
{
    char buf[24];
    format_decimal(buf, sizeof buf, number);
    return str_add(s, len, buf);
}

void
str_add_html(unsigned char **s, int *len, const unsigned char *text)
{
    for (const unsigned char *p = text; *p; p++) {
        switch (*p) {
        case '&':
            str_add(s, len, "&amp;");
            break;
        case '<':
            str_add(s, len, "&lt;");
            break;
        case '>':
            str_add(s, len, "&gt;");
            break;
        case '"':
            str_add(s, len, "&quot;");
            break;
        default:
            str_add_char(s, len, *p);
        }
    }
}

void
str_concat(unsigned char **s, const char *text)
{
    std::size_t old = std::strlen(as_chars(*s));
    std::size_t add = std::strlen(text);
    void *p = mem_realloc(*s, old + add + 1);
    if (!p)
        return;
    *s = static_cast<unsigned char *>(p);
    std::memcpy(*s + old, text, add + 1);
}

unsigned char *
mem_dup(const void *bytes, int count, const char *file, int line)
{
    if (count < 0)
        return nullptr;
    auto *p = static_cast<unsigned char *>(
        mem_alloc(file, line, static_cast<std::size_t>(count) + 1));
    if (!p)
        return nullptr;
    if (count)
        std::memcpy(p, bytes, static_cast<std::size_t>(count));
    p[count] = 0;
    return p;
}

unsigned char *
str_dup(const char *text, const char *file, int line)
{
    return mem_dup(text, static_cast<int>(std::strlen(text)), file, line);
}

unsigned char *
str_dup(const unsigned char *text, const char *file, int line)
{
    return str_dup(as_chars(text), file, line);
}

// Counts the arguments of a NULL-terminated list.
static int
count_args(void *first, va_list ap)
{
    int n = 0;
    for (void *p = first; p; p = va_arg(ap, void *))
        n++;
    return n;
}

ptr_list_word *
ptr_list_make(void *first, ...)
{
    va_list ap;
    va_start(ap, first);
    int n = count_args(first, ap);
    va_end(ap);

    auto *list = static_cast<ptr_list_word *>(
        mem_alloc(static_cast<std::size_t>(n + 2) * sizeof(ptr_list_word)));
    if (!list)
        return nullptr;
    list[0].count = n;
    va_start(ap, first);
    void *p = first;
    for (int i = 1; i <= n; i++) {
        list[i].ptr = p;
        p = va_arg(ap, void *);
    }
    va_end(ap);
    return list;
}

void
ptr_list_add(ptr_list_word **list, ...)
{
    va_list ap;
    va_start(ap, list);
    int add = count_args(va_arg(ap, void *), ap);
    va_end(ap);

    ptr_list_word *l = *list;
    bool created = false;
    if (!l) {
        l = static_cast<ptr_list_word *>(mem_alloc(2 * sizeof(ptr_list_word)));
        if (!l)
            return;
        l[0].count = 0;
        created = true;
    }
    int old = static_cast<int>(l[0].count);
    void *p = mem_realloc(l, static_cast<std::size_t>(old + add + 2) *
                                 sizeof(ptr_list_word));
    if (!p) {
        if (created)
            mem_free(l);
        return;
    }
    l = static_cast<ptr_list_word *>(p);
    va_start(ap, list);
    for (int i = 0; i < add; i++)
        l[old + 1 + i].ptr = va_arg(ap, void *);
    va_end(ap);
    l[0].count = old + add;
    *list = l;
}

void
ptr_list_free(ptr_list_word *list)
{
    if (!list)
        return;
    for (std::intptr_t i = 1; i <= list[0].count; i++)
        mem_free(list[i].ptr);
    mem_free(list);
}

void
format_decimal(char *buf, int size, long number)
{
    if (size <= 0)
        return;
    char digits[24];
    int n = 0;
    // Work with the negative magnitude so that LONG_MIN needs no special
    // case.
    long v = number > 0 ? -number : number;
    do {
        digits[n++] = static_cast<char>('0' - v % 10);
        v /= 10;
    } while (v);
    if (number < 0)
        digits[n++] = '-';
    int out = 0;
    while (n > 0 && out < size - 1)
        buf[out++] = digits[--n];
    buf[out] = 0;
}

void
format_size_suffix(char *buf, int number)
{
    if (number != 0 && number % 1048576 == 0) {
        std::snprintf(buf, 12, "%dM", number / 1048576);
    } else if (number != 0 && number % 1024 == 0) {
        std::snprintf(buf, 12, "%dk", number / 1024);
    } else {
        format_decimal(buf, 12, number);
    }
}
