// Allocator, lists, growable strings, pointer arrays and number formatting.
#include "support/leak_check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using alloc_test = leak_checked;

// The zero-size marker has no storage behind it and no weight in the running total, yet free and
// realloc must take it like a block.
TEST_F(alloc_test, zero_bytes_is_mem_empty_and_behaves_as_a_block)
{
    void *p = mem_alloc(0);
    EXPECT_EQ(p, MEM_EMPTY);
    // Each check compares against a starting value, so blocks that were live before the test do
    // not matter.
    long before = mem_total;
    mem_free(p);
    EXPECT_EQ(mem_total, before);

    void *q = mem_realloc(MEM_EMPTY, 10);
    ASSERT_NE(q, nullptr);
    ASSERT_NE(q, MEM_EMPTY);
    EXPECT_EQ(mem_total, before + 10);
    std::memset(q, 'x', 10); // The whole area is ours (ASan checks).

    // Shrinking to zero releases the 10 bytes and returns the marker, so q is dead here and must
    // not be freed again.
    EXPECT_EQ(mem_realloc(q, 0), MEM_EMPTY);
    EXPECT_EQ(mem_total, before);
}

TEST_F(alloc_test, realloc_keeps_contents_and_accounts_the_difference)
{
    auto *a = static_cast<char *>(mem_alloc(4));
    auto *b = static_cast<char *>(mem_alloc(8));
    ASSERT_TRUE(a && b);
    // Four bytes include the terminator, which the string comparison after the move relies on.
    std::memcpy(a, "abc", 4);
    long before = mem_total;
    a = static_cast<char *>(mem_realloc(a, 4096));
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a, "abc");
    // Only the growth is added: 4096 - 4 = 4092. Counting the new size without taking off the old
    // would give 4096.
    EXPECT_EQ(mem_total, before + 4092);
    // The moved block is still linked correctly: freeing both in the other
    // order leaves the list consistent.
    mem_free(b);
    mem_free(a);
}

// A large document formatted at once holds more than 2 GiB: the sum of
// the live blocks must count it. The blocks are never touched, so only
// address space is taken.
TEST_F(alloc_test, running_sum_counts_past_two_gibibytes)
{
    // One block is 1.5 GiB, which a signed 32-bit sum could still hold; two make 3 GiB, or
    // 3221225472, which it could not.
    constexpr std::size_t size = std::size_t{1536} << 20;
    long before = mem_total;
    void *a = mem_alloc(size);
    ASSERT_NE(a, nullptr);
    void *b = mem_alloc(size);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(mem_total, before + 2 * static_cast<long>(size));
    b = mem_realloc(b, size / 2);
    ASSERT_NE(b, nullptr);
    // 1.5 GiB plus the halved 0.75 GiB is three halves of size, so the sum is still above 2 GiB
    // after the shrink.
    EXPECT_EQ(mem_total, before + 3 * static_cast<long>(size / 2));
    mem_free(a);
    mem_free(b);
    EXPECT_EQ(mem_total, before);
}

TEST_F(alloc_test, failed_allocation_returns_null_and_changes_nothing)
{
    long before = mem_total;
    // This makes the next allocation fail and no later one: the mem_alloc(10) below succeeds
    // without any reset.
    mem_fail_after(1);
    EXPECT_EQ(mem_alloc(100), nullptr);
    EXPECT_EQ(mem_total, before);

    auto *p = static_cast<char *>(mem_alloc(10));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "kept", 5);
    mem_fail_after(1);
    // A failed realloc leaves the old block valid and still owned by the caller. The result is
    // therefore not stored in p, which would lose the block.
    EXPECT_EQ(mem_realloc(p, 1000), nullptr);
    EXPECT_STREQ(p, "kept");
    EXPECT_EQ(mem_total, before + 10);
    mem_free(p);
}

// The part of this process's resident memory that is no file's, in KiB.
static long
anonymous_resident_kib()
{
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    // Stays -1 if no line has the label; the caller's lower bound on the first reading then fails.
    long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "RssAnon:", 8) == 0)
            kib = std::strtol(line + 8, nullptr, 10);
    std::fclose(f);
    return kib;
}

TEST_F(alloc_test, trimming_gives_freed_memory_back_to_the_system)
{
    // 64 MiB in blocks the allocator keeps once freed (the sanitizer in
    // its quarantine; the C library as free room below a block still in
    // use, which it cannot hand back by shrinking its heap).
    constexpr int count = 4096, size = 16384;
    static void *blocks[count];
    for (void *&b : blocks) {
        b = mem_alloc(size);
        ASSERT_NE(b, nullptr);
        // Only pages that have been written count as resident, so without this the blocks would
        // hardly show in the measurement.
        std::memset(b, 'x', size);
    }
    void *kept = mem_alloc(size);
    ASSERT_NE(kept, nullptr);
    // Taken with the kept block included, so that the drop checked at the end is exactly count *
    // size.
    long live = mem_total;
    long full = anonymous_resident_kib();
    // 4096 blocks of 16 KiB are 65536 KiB, all of them resident by now.
    ASSERT_GT(full, 64 * 1024);
    for (void *b : blocks)
        mem_free(b);
    mem_trim();
    long trimmed = anonymous_resident_kib();
    std::printf("resident, not of files: %ld KiB with the blocks, %ld KiB "
                "after they were freed and trimmed\n",
                full, trimmed);
    // Half of the 64 MiB must be gone; the other half is slack for what the allocator holds on to.
    EXPECT_LT(trimmed, full - 32 * 1024);
    EXPECT_EQ(mem_total, live - count * size);
    mem_free(kept);
}

TEST_F(alloc_test, string_grows_at_grain_boundaries)
{
    // Single characters: the block is reallocated exactly when the 256th
    // character arrives. A 300-byte append to an empty string gives 512.
    int len;
    unsigned char *s = str_new(&len);
    ASSERT_NE(s, nullptr);
    // Measured with the empty string's first block already counted, so the figures below show
    // growth only.
    long base = mem_total;
    for (int i = 0; i < 255; i++)
        str_add_char(&s, &len, 'a');
    EXPECT_EQ(len, 255);
    EXPECT_EQ(mem_total, base);
    str_add_char(&s, &len, 'b');
    EXPECT_EQ(len, 256);
    // 256 characters and the terminator need 257 bytes, so the block goes from 256 to 512 bytes.
    EXPECT_EQ(mem_total, base + 256);
    EXPECT_EQ(s[255], 'b');
    EXPECT_EQ(s[256], 0);
    mem_free(s);

    s = str_new(&len);
    std::string big(300, 'z');
    str_add(&s, &len, big.c_str());
    EXPECT_EQ(len, 300);
    // The old base still serves, since the first string was freed and a new empty one weighs the
    // same. 301 bytes round up to 512, again 256 more.
    EXPECT_EQ(mem_total, base + 256);
    EXPECT_EQ(std::string(as_chars(s)), big);
    str_add_bytes(&s, &len, "\0q", 2); // Bytes, not a C string.
    EXPECT_EQ(len, 302);
    EXPECT_EQ(s[300], 0);
    EXPECT_EQ(s[301], 'q');
    mem_free(s);
}

TEST_F(alloc_test, string_append_without_memory_leaves_string_unchanged)
{
    int len;
    unsigned char *s = str_new(&len);
    ASSERT_NE(s, nullptr);
    // 255 characters and the terminator fill the first block, so the next character has to
    // allocate. A shorter text would leave the armed failure waiting for some later call.
    std::string text(255, 'a');
    str_add(&s, &len, text.c_str());
    mem_fail_after(1);
    str_add_char(&s, &len, 'b');
    EXPECT_EQ(len, 255);
    EXPECT_EQ(std::string(as_chars(s)), text);

    unsigned char *plain = str_dup("abc");
    ASSERT_NE(plain, nullptr);
    mem_fail_after(1);
    str_concat(&plain, "def");
    EXPECT_STREQ(as_chars(plain), "abc");
    // The failure was used up by the call before, so the same append now works on the untouched
    // string.
    str_concat(&plain, "def");
    EXPECT_STREQ(as_chars(plain), "abcdef");
    mem_free(plain);
    mem_free(s);
}

TEST_F(alloc_test, dup_copies_and_terminates)
{
    // The length is given because the data holds a zero byte. Comparing six bytes also covers the
    // terminator added after the five copied.
    unsigned char *d = mem_dup("ab\0cd", 5);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::memcmp(d, "ab\0cd\0", 6), 0);
    mem_free(d);
    unsigned char *e = mem_dup("", 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e[0], 0);
    mem_free(e);
}

TEST_F(alloc_test, list_operations_keep_order)
{
    struct item {
        list_anchor link;
        int value;
    };
    list_anchor anchor;
    // The list is a ring through its anchor: anchor.next is the first element, anchor.prev the
    // last, and a walk ends on reaching the anchor again.
    list_init(&anchor);
    EXPECT_TRUE(list_is_empty(&anchor));
    item items[4] = {{{}, 1}, {{}, 2}, {{}, 3}, {{}, 4}};
    list_add_first(&anchor, &items[1].link);        // 2
    list_add_first(&anchor, &items[0].link);        // 1 2
    list_add_after(anchor.prev, &items[3].link);    // 1 2 4
    list_add_after(&items[1].link, &items[2].link); // 1 2 3 4

    auto forward = [&] {
        std::string s;
        for (item *i : list_range<item>(&anchor))
            s += std::to_string(i->value);
        return s;
    };
    EXPECT_EQ(forward(), "1234");
    std::string backward;
    for (list_anchor *a = anchor.prev; a != &anchor; a = a->prev)
        backward += std::to_string(list_entry<item>(a)->value);
    EXPECT_EQ(backward, "4321");

    // Removing the current element during a walk: step back first.
    for (list_anchor *a = anchor.next; a != &anchor; a = a->next) {
        if (list_entry<item>(a)->value % 2 == 0) {
            list_anchor *current = a;
            // With 2 removed, a is back at 1 and the loop's step leads to 3. Were the first
            // element removed, a would be the anchor, whose next is the new first.
            a = a->prev;
            list_remove(current);
        }
    }
    EXPECT_EQ(forward(), "13");

    auto *heap = static_cast<item *>(mem_alloc(sizeof(item)));
    ASSERT_NE(heap, nullptr);
    list_add_first(&anchor, &heap->link);
    // The remaining array items go first, because list_free_all frees what is still linked and
    // these were never allocated by mem_alloc.
    list_remove(&items[0].link);
    list_remove(&items[2].link);
    list_free_all(&anchor);
    EXPECT_TRUE(list_is_empty(&anchor));
}

TEST_F(alloc_test, pointer_arrays_count_and_free_their_blocks)
{
    // Word 0 holds the count and the pointers follow from word 1. A null argument ends the list,
    // so a leading one makes an empty array.
    ptr_list_word *empty = ptr_list_make(nullptr, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0].count, 0);
    ptr_list_free(empty);
    ptr_list_free(nullptr);

    void *a = mem_alloc(3), *b = mem_alloc(5), *c = mem_alloc(7);
    ptr_list_word *list = ptr_list_make(a, b, nullptr);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0].count, 2);
    EXPECT_EQ(list[1].ptr, a);
    EXPECT_EQ(list[2].ptr, b);
    ptr_list_add(&list, c, nullptr);
    EXPECT_EQ(list[0].count, 3);
    EXPECT_EQ(list[3].ptr, c);
    ptr_list_free(list); // Frees a, b and c as well.

    // Adding to a null list creates the array, which is why the address of the pointer is passed.
    ptr_list_word *created = nullptr;
    void *d = mem_alloc(1);
    ptr_list_add(&created, d, nullptr);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created[0].count, 1);
    ptr_list_free(created);
}

TEST_F(alloc_test, pointer_array_add_survives_every_allocation_failure)
{
    void *kept = mem_alloc(2);
    ptr_list_word *list = ptr_list_make(kept, nullptr);
    ASSERT_NE(list, nullptr);
    ptr_list_word *none = nullptr;
    for_each_allocation_failure(
        [&] {
            ptr_list_add(&none, list, nullptr); // Would take ownership...
            if (none) {                         // ...so give it back.
                // A zero count makes the free release the array alone. Otherwise it would free
                // list too, which is freed again at the end of the test.
                none[0].count = 0;
                ptr_list_free(none);
                none = nullptr;
            }
        },
        [&] { EXPECT_EQ(none, nullptr); });
    ptr_list_free(list);
}

// 1049600 is 1025 * 1024 but no whole number of megabytes, so it gets "k"; 1048577 divides by
// neither unit and stays plain. Zero divides by both, yet takes no suffix.
TEST_F(alloc_test, format_size_suffix_picks_largest_exact_unit)
{
    struct {
        int number;
        const char *text;
    } const cases[] = {
        {1048576, "1M"},    {3 * 1048576, "3M"},  {3072, "3k"},
        {1049600, "1025k"}, {1048577, "1048577"}, {1000, "1000"},
        {0, "0"},           {-2048, "-2k"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.number);
        char buf[16];
        format_size_suffix(buf, tc.number);
        EXPECT_STREQ(buf, tc.text);
    }
}

// The size includes the terminator: 4 leaves three digits of 12345, 3 leaves the sign and one
// digit of -12345, and 1 leaves an empty string.
TEST_F(alloc_test, format_decimal_keeps_leading_digits_when_cut)
{
    struct {
        long number;
        int size;
        const char *text;
    } const cases[] = {
        {0, 12, "0"},
        {-2147483648L, 12, "-2147483648"},
        {2147483647, 12, "2147483647"},
        {12345, 4, "123"},
        {-12345, 3, "-1"},
        {7, 1, ""},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.number);
        char buf[16];
        // Filling the buffer first makes a missing terminator show up as trailing x characters.
        std::memset(buf, 'x', sizeof buf);
        format_decimal(buf, tc.size, tc.number);
        EXPECT_STREQ(buf, tc.text);
    }
}

using alloc_death_test = leak_checked;

TEST_F(alloc_death_test, leak_report_names_size_and_position)
{
    // The statement runs in a child process. If the total there is not 10, the child exits with 0,
    // which EXPECT_DEATH counts as a failure.
    EXPECT_DEATH(
        {
            (void)mem_alloc(10); // The line the report must name.
            if (mem_total != 10)
                _exit(0);
            check_leaks();
        },
        "Memory leak by 10 bytes.*List of blocks: 0x[0-9a-f]+:10 @ "
        ".*alloc_test.cpp:[0-9]+.*Forcing core dump");
}

TEST_F(alloc_death_test, freeing_null_is_an_internal_error)
{
    // Unlike the C library's free and realloc, these reject a null pointer; an empty block is
    // passed as MEM_EMPTY.
    EXPECT_DEATH(
        mem_free(nullptr),
        "INTERNAL ERROR.* at .*alloc_test.cpp:[0-9]+: mem_free\\(NULL\\)"
        ".*Forcing core dump");
    EXPECT_DEATH((void)mem_realloc(nullptr, 5),
                 "INTERNAL ERROR.*mem_realloc\\(NULL, 5\\)");
}

TEST_F(alloc_death_test, internal_error_names_the_callers_position)
{
    EXPECT_DEATH(internal_error("bad %s %d", "thing", 42),
                 "\a\033\\[1mINTERNAL ERROR\033\\[0m at "
                 ".*alloc_test.cpp:[0-9]+: bad thing 42\n");
}

TEST_F(alloc_death_test, the_fatal_exit_hook_runs_once_before_the_message)
{
    // The hook's output must come before the message, and a hook that
    // fails in its turn must not run again.
    fatal_exit_hook = [] {
        std::fputs("console restored\n", stderr);
        internal_error("hook failed");
    };
    // The hook dies inside its own internal_error, so the message expected is the hook's and not
    // "first".
    EXPECT_DEATH(internal_error("first"),
                 "console restored\n.*INTERNAL ERROR.*hook failed");
    // The leak report ends the process by the same route, so it must run the hook as well.
    fatal_exit_hook = [] { std::fputs("restored before leak\n", stderr); };
    EXPECT_DEATH(
        {
            (void)mem_alloc(10);
            check_leaks();
        },
        "restored before leak\n.*Memory leak by 10 bytes");
    // The hook is global to the process and would otherwise stay set for the tests that run after
    // this one.
    fatal_exit_hook = nullptr;
}

TEST(error_printers, report_and_debug_texts)
{
    error_pause = false;
    ::testing::internal::CaptureStderr();
    report_error("ERROR: select failed: %d", 4);
    debug_message("value %d", 7);
    std::string out = ::testing::internal::GetCapturedStderr();
    // The first 27 characters reach two letters into the second message, which shows that it
    // starts right after the first one's newline.
    EXPECT_EQ(out.substr(0, 27), "\aERROR: select failed: 4\nDE");
    EXPECT_NE(out.find("DEBUG MESSAGE at "), std::string::npos);
    EXPECT_NE(out.find("alloc_test.cpp:"), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 10), ": value 7\n");
}
