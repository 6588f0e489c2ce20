// The memory cache: fragments, overlap and change detection, merging,
// truncation, lookups and the collection.
#include "net/cache.h"

#include "config/default.h"
#include "support/leak_check.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Byte i of the test document.
unsigned char
doc_byte(int i)
{
    return static_cast<unsigned char>('a' + i % 26);
}

std::vector<unsigned char>
doc_bytes(int offset, int count, char fill = 0)
{
    std::vector<unsigned char> v(static_cast<std::size_t>(count));
    for (int i = 0; i < count; i++)
        v[static_cast<std::size_t>(i)] =
            fill ? static_cast<unsigned char>(fill) : doc_byte(offset + i);
    return v;
}

// "[0,200)/16384 [300,400)/16384": the fragments with their capacities.
std::string
layout(cache_entry_rec *e)
{
    std::string s;
    for (fragment *f : list_range<fragment>(&e->fragments)) {
        if (!s.empty())
            s += " ";
        // snprintf, not std::string's +: g++ 12 at -O2 warns falsely
        // (-Wrestrict) about concatenating std::to_string results.
        char buf[64];
        std::snprintf(buf, sizeof buf, "[%lld,%lld)/%lld",
                      static_cast<long long>(f->offset),
                      static_cast<long long>(f->offset + f->length),
                      static_cast<long long>(f->capacity));
        s += buf;
    }
    return s;
}

// The accounting and ordering rules that every operation must keep.
void
expect_consistent()
{
    auto *list = reinterpret_cast<list_anchor *>(cache_info(INFO_LIST));
    long total = 0;
    for (cache_entry_rec *e : list_range<cache_entry_rec>(list)) {
        SCOPED_TRACE(as_chars(e->url));
        long stored = 0;
        std::int64_t end = 0;
        for (fragment *f : list_range<fragment>(&e->fragments)) {
            EXPECT_GE(f->offset, end) << "fragments overlap or are unsorted";
            EXPECT_GT(f->length, 0);
            EXPECT_LE(f->length, f->capacity);
            end = f->offset + f->length;
            stored += f->length;
        }
        EXPECT_LE(end, e->length);
        EXPECT_EQ(stored, e->stored_bytes);
        total += e->stored_bytes;
    }
    EXPECT_EQ(total, cache_size);
}

// Every byte the entry holds equals the model's byte at that offset.
void
expect_bytes(cache_entry_rec *e, const std::vector<int> &model)
{
    for (fragment *f : list_range<fragment>(&e->fragments))
        for (int i = 0; i < f->length; i++) {
            auto at = static_cast<std::size_t>(f->offset + i);
            ASSERT_LT(at, model.size());
            ASSERT_EQ(fragment_data(f)[i], model[at]) << "at offset " << at;
        }
}

class cache_test : public leak_checked {
  protected:
    int saved_limit = memory_cache_size;
    void SetUp() override
    {
        leak_checked::SetUp();
        saved_limit = memory_cache_size;
    }
    void TearDown() override
    {
        cache_shrink(true);
        EXPECT_EQ(cache_info(INFO_COUNT), 0);
        EXPECT_EQ(cache_size, 0);
        memory_cache_size = saved_limit;
        leak_checked::TearDown();
    }

    static cache_entry_rec *entry(const char *url)
    {
        cache_entry_rec *e = nullptr;
        EXPECT_EQ(cache_get_or_create(as_bytes(url), &e), 0);
        return e;
    }

    // Fills an entry with `size` bytes of the document in one write.
    // An entry holding the document's first bytes as one fragment per
    // size, in order. The last piece is written first, so that no piece
    // lands in the room the one before it has to grow.
    static cache_entry_rec *pieces(const char *url,
                                   const std::vector<int> &sizes)
    {
        cache_entry_rec *e = nullptr;
        if (cache_get_or_create(as_bytes(url), &e) != 0)
            return nullptr;
        int end = 0;
        for (int size : sizes)
            end += size;
        for (auto i = sizes.size(); i-- > 0;) {
            end -= sizes[i];
            auto bytes = doc_bytes(end, sizes[i]);
            if (cache_add_data(e, end, bytes.data(), sizes[i]) != 1) {
                cache_delete(e);
                return nullptr;
            }
        }
        e->incomplete = 0;
        return e;
    }

    // The offset of the first byte the entry holds that is not the
    // document's, or -1 (quicker than a check per byte for megabytes).
    static std::int64_t first_wrong_byte(cache_entry_rec *e)
    {
        for (fragment *f : list_range<fragment>(&e->fragments))
            for (std::int64_t i = 0; i < f->length; i++)
                if (fragment_data(f)[i] !=
                    doc_byte(static_cast<int>(f->offset + i)))
                    return f->offset + i;
        return -1;
    }

    static cache_entry_rec *filled(const char *url, int size)
    {
        cache_entry_rec *e = entry(url);
        auto bytes = doc_bytes(0, size);
        EXPECT_EQ(cache_add_data(e, 0, bytes.data(), size), 1);
        e->incomplete = 0;
        return e;
    }
};

struct write_op {
    int offset;
    int count;
    char fill = 0; // 0: the document's own bytes.
};

} // namespace

TEST_F(cache_test, add_data_stores_merges_and_drops_changed_data)
{
    struct {
        const char *name;
        std::vector<write_op> writes;
        std::vector<int> results;
        const char *layout;
    } const cases[] = {
        {"grows in place", {{0, 100}, {100, 100}}, {1, 1}, "[0,200)/16384"},
        {"three fragments merge",
         {{0, 100}, {200, 100}, {50, 200}},
         {1, 1, 1},
         "[0,300)/16384"},
        {"all held already", {{0, 300}, {10, 20}}, {1, 0}, "[0,300)/16384"},
        {"empty write", {{0, 10}, {5, 0}}, {1, 0}, "[0,10)/16384"},
        {"in front of a fragment",
         {{100, 100}, {0, 50}},
         {1, 1},
         "[0,50)/16384 [100,200)/16384"},
        {"overlapping the front",
         {{100, 100}, {50, 100}},
         {1, 1},
         "[50,200)/16384"},
        {"past the capacity",
         {{0, 16000}, {16000, 1000}},
         {1, 1},
         "[0,16000)/16384 [16000,17000)/16384"},
        {"cut back for a longer block",
         {{0, 16000}, {15000, 2000}},
         {1, 1},
         "[0,15000)/16384 [15000,17000)/16384"},
        {"replacing a whole fragment",
         {{100, 100}, {100, 16500}},
         {1, 1},
         "[100,16600)/32768"},
        {"joined past the capacity",
         {{0, 16000}, {16000, 15500}, {15000, 1500}},
         {1, 1, 1},
         "[0,15000)/16384 [15000,31500)/16500"},
        // Bytes that differ replace the old ones, and nothing after them
        // can be trusted any more.
        {"changed bytes drop the rest",
         {{0, 300}, {100, 4, 'X'}},
         {1, 0},
         "[0,104)/16384"},
        {"changed bytes while bridging",
         {{0, 100}, {200, 100}, {50, 200, 'X'}},
         {1, 1, 1},
         "[0,250)/16384"},
        {"changed bytes of a later fragment",
         {{0, 100}, {200, 100}, {150, 100, 'X'}, {0, 10}},
         {1, 1, 1, 0},
         "[0,100)/16384 [150,250)/16384"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        cache_entry_rec *e = entry("http://h/doc");
        std::vector<int> model;
        int version = e->version;
        for (std::size_t i = 0; i < tc.writes.size(); i++) {
            const write_op &w = tc.writes[i];
            auto bytes = doc_bytes(w.offset, w.count, w.fill);
            EXPECT_EQ(cache_add_data(e, w.offset, bytes.data(), w.count),
                      tc.results[i])
                << "write " << i;
            if (model.size() < static_cast<std::size_t>(w.offset + w.count))
                model.resize(static_cast<std::size_t>(w.offset + w.count), -1);
            for (int k = 0; k < w.count; k++)
                model[static_cast<std::size_t>(w.offset + k)] =
                    bytes[static_cast<std::size_t>(k)];
            expect_consistent();
        }
        EXPECT_EQ(layout(e), tc.layout);
        expect_bytes(e, model);
        EXPECT_NE(e->version, version);
        cache_delete(e);
    }
}

TEST_F(cache_test, add_data_refuses_ranges_outside_the_document)
{
    cache_entry_rec *e = entry("http://h/");
    unsigned char b[4] = {};
    EXPECT_EQ(cache_add_data(e, -1, b, 4), -1);
    EXPECT_EQ(cache_add_data(e, 0, b, -4), -1);
    EXPECT_EQ(cache_add_data(e, INT64_MAX - 2, b, 4), -1);
    EXPECT_EQ(layout(e), "");
    EXPECT_EQ(e->length, 0);
}

// A download of several gigabytes is written into its entry at offsets
// past what 32 bits count and freed from the front as it is consumed: the
// offsets, the lengths and the byte counts keep their 64-bit values.
TEST_F(cache_test, offsets_past_four_gigabytes_keep_their_places)
{
    constexpr std::int64_t base = (std::int64_t{1} << 32) + 100;
    cache_entry_rec *e = entry("http://h/big.iso");
    auto bytes = doc_bytes(0, 300);
    // Stored as a transfer would: in pieces, each where the last ended,
    // with one piece straddling 2^32 + 16384.
    for (std::int64_t at = base; at < base + 300; at += 100)
        ASSERT_EQ(cache_add_data(e, at, bytes.data() + (at - base), 100), 1);
    EXPECT_EQ(layout(e), "[4294967396,4294967696)/16384");
    EXPECT_EQ(e->length, base + 300);
    EXPECT_EQ(cache_size, 300);
    // Bytes that differ replace those held and drop what follows them.
    unsigned char other[10];
    std::memset(other, 'x', sizeof other);
    EXPECT_EQ(cache_add_data(e, base + 50, other, 10), 0);
    EXPECT_EQ(layout(e), "[4294967396,4294967456)/16384");
    EXPECT_EQ(fragment_data(list_entry<fragment>(e->fragments.next))[55], 'x');
    cache_drop_before(e, base + 40);
    EXPECT_EQ(layout(e), "[4294967436,4294967456)/16384");
    EXPECT_EQ(cache_size, 20);
    cache_finish(e, base + 45);
    EXPECT_EQ(layout(e), "[4294967436,4294967441)/5");
    EXPECT_EQ(e->length, base + 45);
    EXPECT_EQ(e->incomplete, 0);
    expect_consistent();
    cache_delete(e);
}

// Room made ahead takes the pieces that follow in place, keeps the bytes
// already held, is not counted as data, and what stays unused goes when
// the document ends.
TEST_F(cache_test, reserved_room_takes_the_following_pieces_in_place)
{
    cache_entry_rec *e = entry("file:///big");
    auto bytes = doc_bytes(0, 60000);
    EXPECT_EQ(cache_reserve(e, 0, 100), -1); // Nothing holds byte 0 yet.
    ASSERT_EQ(cache_add_data(e, 0, bytes.data(), 100), 1);
    ASSERT_EQ(cache_reserve(e, 0, 50000), 0);
    EXPECT_EQ(layout(e), "[0,100)/50000");
    EXPECT_EQ(cache_size, 100);
    for (int at = 100; at < 39700; at += 9900)
        ASSERT_EQ(cache_add_data(e, at, bytes.data() + at, 9900), 1);
    EXPECT_EQ(layout(e), "[0,39700)/50000");
    // Room asked for from a byte inside counts from there; less room
    // than there is changes nothing.
    ASSERT_EQ(cache_reserve(e, 30000, 30000), 0);
    EXPECT_EQ(layout(e), "[0,39700)/60000");
    ASSERT_EQ(cache_reserve(e, 0, 10), 0);
    EXPECT_EQ(layout(e), "[0,39700)/60000");
    EXPECT_EQ(cache_reserve(e, 39700, 10), -1); // Past the end.
    EXPECT_EQ(cache_reserve(e, -1, 10), -1);
    EXPECT_EQ(cache_reserve(e, 0, INT64_MAX), -1);
    std::vector<int> model(bytes.begin(), bytes.begin() + 39700);
    expect_bytes(e, model);
    expect_consistent();
    cache_finish(e, 39700);
    EXPECT_EQ(layout(e), "[0,39700)/39700");
    expect_bytes(e, model);

    // Without memory to grow, the fragment stays as it was.
    mem_fail_after(1);
    EXPECT_EQ(cache_reserve(e, 0, 80000), -1);
    mem_fail_after(0);
    EXPECT_EQ(layout(e), "[0,39700)/39700");
    expect_bytes(e, model);
    cache_delete(e);
}

TEST_F(cache_test, merge_joins_the_touching_run_from_offset_zero)
{
    struct {
        std::vector<write_op> writes;
        const char *layout;
    } const cases[] = {
        {{{0, 16000}, {16000, 1000}, {17000, 10}}, "[0,17010)/17010"},
        {{{0, 16000}, {16000, 1000}, {17500, 10}},
         "[0,17000)/17000 [17500,17510)/16384"},
        {{{0, 100}}, "[0,100)/16384"},
        {{{10, 16000}, {16010, 1000}}, "[10,16010)/16384 [16010,17010)/16384"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.layout);
        cache_entry_rec *e = entry("http://h/");
        std::vector<int> model(20000, -1);
        for (const write_op &w : tc.writes) {
            auto bytes = doc_bytes(w.offset, w.count);
            ASSERT_EQ(cache_add_data(e, w.offset, bytes.data(), w.count), 1);
            for (int k = 0; k < w.count; k++)
                model[static_cast<std::size_t>(w.offset + k)] =
                    doc_byte(w.offset + k);
        }
        int stored = e->stored_bytes;
        EXPECT_EQ(cache_merge_fragments(e), 0);
        EXPECT_EQ(layout(e), tc.layout);
        EXPECT_EQ(e->stored_bytes, stored);
        expect_bytes(e, model);
        expect_consistent();
        cache_delete(e);
    }
}

// Fragments of sizes around the grain and a step of the join, a few or
// hundreds of them, small ones after large ones: the joined fragment holds
// the document byte for byte, and no byte is counted twice or lost.
TEST_F(cache_test, join_keeps_the_bytes_of_fragments_of_odd_sizes)
{
    struct {
        const char *name;
        std::vector<int> sizes;
    } const cases[] = {
        {"two bytes", {1, 1}},
        {"around the grain", {16383, 1, 16385, 16384}},
        {"small after large", {65536, 100, 7, 3}},
        {"many steps", std::vector<int>(300, 16411)},
        {"each larger than a step", {(3 << 20) + 1, 5, (2 << 20) + 3}},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        cache_entry_rec *e = pieces("http://h/", tc.sizes);
        ASSERT_TRUE(e);
        std::int64_t end = 0;
        for (int size : tc.sizes)
            end += size;
        ASSERT_EQ(e->stored_bytes, end);
        std::int64_t total = cache_size;
        EXPECT_EQ(cache_merge_fragments(e), 0);
        // The first fragment may keep room it had beyond the run.
        EXPECT_EQ(layout(e).substr(0, layout(e).find('/')),
                  "[0," + std::to_string(end) + ")");
        EXPECT_EQ(first_wrong_byte(e), -1);
        EXPECT_EQ(e->stored_bytes, end);
        EXPECT_EQ(cache_size, total);
        expect_consistent();
        cache_delete(e);
    }
}

// The join grows its fragment in several steps; whichever of them finds
// no memory, the entry keeps every byte in order, counted once (the first
// fragment holds what was joined so far) and nothing leaks (the fixture
// checks). A later join finishes the work.
TEST_F(cache_test, join_that_runs_out_of_memory_keeps_every_byte)
{
    const std::vector<int> sizes(12, 300007);
    const std::int64_t end = 12 * std::int64_t{300007};
    int refused = 0;
    // The n-th step's growth fails, for each n, until the join needs none.
    for (int step = 1;; step++) {
        SCOPED_TRACE(step);
        cache_entry_rec *e = pieces("http://h/", sizes);
        ASSERT_TRUE(e);
        long failures = mem_failures;
        mem_fail_after(step);
        int r = cache_merge_fragments(e);
        mem_fail_after(0);
        if (r == 0) {
            EXPECT_EQ(mem_failures, failures);
            EXPECT_EQ(layout(e),
                      "[0," + std::to_string(end) + ")/" + std::to_string(end));
            cache_delete(e);
            break;
        }
        refused++;
        EXPECT_EQ(r, -1);
        EXPECT_EQ(first_wrong_byte(e), -1);
        EXPECT_EQ(e->stored_bytes, end);
        fragment *first = list_entry<fragment>(e->fragments.next);
        // Steps before the failing one have joined their pieces.
        EXPECT_GE(first->length, std::int64_t{300007} * step);
        expect_consistent();
        EXPECT_EQ(cache_merge_fragments(e), 0);
        EXPECT_EQ(first_wrong_byte(e), -1);
        EXPECT_EQ(list_entry<fragment>(e->fragments.next)->length, end);
        cache_delete(e);
    }
    // 3.6 MB in steps of about a mebibyte.
    EXPECT_GE(refused, 3);
}

// What the program holds at its worst while joining: the document and one
// step of growth, or one fragment where fragments are larger than a step;
// never the document twice.
TEST_F(cache_test, join_holds_little_more_than_the_document)
{
    const int size = 8 << 20;
    struct {
        const char *name;
        std::vector<int> sizes;
        long most_beyond; // Bytes held beyond the document at most.
    } const cases[] = {
        // As a transfer leaves them: a fragment per 16 KiB.
        {"pieces of a transfer", std::vector<int>(size / 16384, 16384),
         size / 8},
        {"two halves", {size / 2, size / 2}, size / 2 + 65536},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        cache_entry_rec *e = pieces("http://h/", tc.sizes);
        ASSERT_TRUE(e);
        long before = mem_total;
        mem_peak = mem_total;
        EXPECT_EQ(cache_merge_fragments(e), 0);
        EXPECT_LE(mem_peak - before, tc.most_beyond);
        EXPECT_LE(mem_total, before);
        EXPECT_EQ(first_wrong_byte(e), -1);
        cache_delete(e);
    }
}

TEST_F(cache_test, truncate_and_drop_before_cut_fragments)
{
    struct {
        const char *name;
        int offset;
        bool final;
        bool front; // cache_drop_before instead of cache_truncate.
        const char *layout;
        int length;
    } const cases[] = {
        {"truncate inside", 250, false, false, "[0,100)/16384 [200,250)/16384",
         250},
        {"truncate final", 250, true, false, "[0,100)/16384 [200,250)/50", 250},
        // No fragment ends at the offset: none has spare room to give.
        {"truncate in a gap", 150, true, false, "[0,100)/16384", 150},
        {"truncate at a start", 200, false, false, "[0,100)/16384", 200},
        {"truncate past the end", 500, true, false,
         "[0,100)/16384 [200,300)/16384", 300},
        {"truncate everything", 0, true, false, "", 0},
        {"drop inside", 250, false, true, "[250,300)/16384", 300},
        {"drop in a gap", 150, false, true, "[200,300)/16384", 300},
        {"drop at an end", 100, false, true, "[200,300)/16384", 300},
        {"drop nothing", 0, false, true, "[0,100)/16384 [200,300)/16384", 300},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        cache_entry_rec *e = entry("http://h/");
        std::vector<int> model(300, -1);
        for (int start : {0, 200}) {
            auto bytes = doc_bytes(start, 100);
            ASSERT_EQ(cache_add_data(e, start, bytes.data(), 100), 1);
            for (int k = 0; k < 100; k++)
                model[static_cast<std::size_t>(start + k)] =
                    doc_byte(start + k);
        }
        if (tc.front)
            cache_drop_before(e, tc.offset);
        else
            cache_truncate(e, tc.offset, tc.final);
        EXPECT_EQ(layout(e), tc.layout);
        EXPECT_EQ(e->length, tc.length);
        expect_bytes(e, model);
        expect_consistent();
        cache_delete(e);
    }
}

TEST_F(cache_test, clear_entry_empties_it_and_takes_a_new_version)
{
    cache_entry_rec *e = filled("http://h/", 1000);
    e->last_modified = str_dup("Thu, 01 Jan 1970 00:00:00 GMT");
    int version = e->version;
    cache_clear_entry(e);
    EXPECT_EQ(layout(e), "");
    EXPECT_EQ(e->length, 0);
    EXPECT_EQ(e->incomplete, 1);
    EXPECT_EQ(e->last_modified, nullptr);
    EXPECT_NE(e->version, version);
    EXPECT_EQ(cache_size, 0);
}

TEST_F(cache_test, lookup_ignores_the_proxy_prefix_and_moves_to_the_front)
{
    cache_entry_rec *a = entry("http://h/a");
    cache_entry_rec *b = entry("proxy://p:3128/http://h/b");
    EXPECT_STREQ(as_chars(b->url), "http://h/b");
    auto *list = reinterpret_cast<list_anchor *>(cache_info(INFO_LIST));
    EXPECT_EQ(list->next, &b->link);

    struct {
        const char *url;
        cache_entry_rec *found;
    } const cases[] = {
        {"proxy://p:3128/http://h/a", a},
        {"PROXY://other:1/http://h/b", b},
        {"http://h/a", a},
        {"http://h/a\001post", nullptr},
        {"http://h/", nullptr},
        {"proxy://p:3128", nullptr},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.url);
        cache_entry_rec *e = nullptr;
        EXPECT_EQ(cache_lookup(as_bytes(tc.url), &e), tc.found ? 0 : -1);
        EXPECT_EQ(e, tc.found);
        if (tc.found) {
            EXPECT_EQ(list->next, &tc.found->link);
        }
    }
    cache_entry_rec *again = nullptr;
    EXPECT_EQ(cache_get_or_create(as_bytes("http://h/b"), &again), 0);
    EXPECT_EQ(again, b);
    EXPECT_EQ(cache_info(INFO_COUNT), 2);

    // A detached entry is found by nobody, not even by an empty URL.
    b->url[0] = 0;
    cache_entry_rec *e = nullptr;
    EXPECT_EQ(cache_lookup(as_bytes(""), &e), -1);
    EXPECT_EQ(cache_lookup(as_bytes("http://h/b"), &e), -1);
}

TEST_F(cache_test, collection_deletes_least_recently_used_down_to_nine_tenths)
{
    // Entries are listed least recently used first; '*' marks a locked
    // one. The default limit is 1048576 bytes, nine tenths 943718.
    struct {
        const char *name;
        std::vector<int> sizes;
        const char *locked;
        bool all;
        const char *kept; // One letter per entry: k kept, d deleted.
        int left;
    } const cases[] = {
        {"within the limit", {500000, 500000}, "..", false, "kk", 1000000},
        {"a fifth above",
         {100000, 100000, 100000, 100000, 100000, 100000, 100000, 100000,
          100000, 100000, 100000, 100000},
         "............",
         false,
         "dddkkkkkkkkk",
         900000},
        // Taking the large second entry already goes below the mark; the
        // small first one then fits again and stays.
        {"a candidate that still fits stays",
         {20000, 300000, 110000, 110000, 110000, 110000, 110000, 110000, 110000,
          110000},
         "..........",
         false,
         "kdkkkkkkkk",
         900000},
        // Locked data does not count: the unlocked 1100000 bytes are above
        // the limit, and the locked least recently used entry is passed.
        {"locked entries stay",
         {100000, 600000, 500000},
         "*..",
         false,
         "kdk",
         600000},
        {"locked entries above the limit",
         {600000, 600000},
         "**",
         false,
         "kk",
         1200000},
        {"all", {100, 200, 300}, ".*.", true, "dkd", 200},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        // Creating an entry collects too: no limit while filling.
        memory_cache_size = 2147483647;
        std::vector<cache_entry_rec *> entries;
        long locked = 0;
        for (std::size_t i = 0; i < tc.sizes.size(); i++) {
            std::string url = "http://h/" + std::to_string(i);
            entries.push_back(filled(url.c_str(), tc.sizes[i]));
            entries.back()->refcount = tc.locked[i] == '*';
            locked += entries.back()->refcount;
        }
        EXPECT_EQ(cache_info(INFO_IN_USE), locked);
        memory_cache_size = 1048576;
        cache_shrink(tc.all);
        std::string kept;
        for (std::size_t i = 0; i < entries.size(); i++) {
            std::string url = "http://h/" + std::to_string(i);
            cache_entry_rec *e = nullptr;
            kept += cache_lookup(as_bytes(url.c_str()), &e) ? 'd' : 'k';
        }
        EXPECT_EQ(kept, tc.kept);
        EXPECT_EQ(cache_size, tc.left);
        EXPECT_EQ(cache_info(INFO_SIZE), tc.left);
        expect_consistent();
        auto *list = reinterpret_cast<list_anchor *>(cache_info(INFO_LIST));
        for (cache_entry_rec *e : list_range<cache_entry_rec>(list))
            e->refcount = 0;
        cache_shrink(true);
    }
}

TEST_F(cache_test, out_of_memory_leaves_the_entry_consistent)
{
    // The last write needs a bigger block to join two fragments; without
    // it the later fragment gives up its overlapping front instead.
    const write_op writes[] = {
        {0, 16000}, {16000, 15500}, {15000, 1500}, {40000, 10}, {39995, 10}};
    for_each_allocation_failure(
        [&] {
            cache_entry_rec *e = nullptr;
            if (cache_get_or_create(as_bytes("http://h/"), &e))
                return;
            std::vector<int> model(40010, -1);
            for (const write_op &w : writes) {
                auto bytes = doc_bytes(w.offset, w.count);
                int r = cache_add_data(e, w.offset, bytes.data(), w.count);
                EXPECT_TRUE(r == 1 || r == -1) << r;
                if (r == 1)
                    for (int k = 0; k < w.count; k++)
                        model[static_cast<std::size_t>(w.offset + k)] =
                            doc_byte(w.offset + k);
                expect_consistent();
                expect_bytes(e, model);
            }
            // Out of memory the first fragment holds what was joined.
            (void)cache_merge_fragments(e);
            cache_truncate(e, 20000, true);
            expect_consistent();
            expect_bytes(e, model);
            cache_delete(e);
        },
        [] { EXPECT_EQ(cache_size, 0); });
}

using cache_death_test = cache_test;

TEST_F(cache_death_test, misuse_is_an_internal_error)
{
    EXPECT_DEATH(
        {
            cache_entry_rec *e = entry("http://h/");
            e->refcount = 1;
            cache_delete(e);
        },
        "deleteing locked cache entry");
    EXPECT_DEATH((void)cache_info(INFO_TIMERS), "cache_info: bad request");
}
