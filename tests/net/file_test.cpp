// Local files and directory listings, through `zemta -source` as a user
// runs it.
#include "core/select.h"
#include "net/cache.h"
#include "net/sched.h"
#include "support/leak_check.h"
#include "support/net_harness.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

class file_test : public ::testing::Test {
  protected:
    std::string dir;

    void SetUp() override
    {
        char tmpl[] = "/tmp/zemta-file-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }

    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }

    void write(const std::string &name, const std::string &bytes) const
    {
        std::ofstream f(dir + "/" + name, std::ios::binary);
        f << bytes;
    }

    void set_mtime(const std::string &name, std::time_t t) const
    {
        timeval tv[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(utimes((dir + "/" + name).c_str(), tv), 0);
    }
};

std::string
date_column(std::time_t t, bool year)
{
    char buf[13];
    tm local;
    localtime_r(&t, &local);
    std::strftime(buf, sizeof buf, year ? "%b %e  %Y" : "%b %e %H:%M", &local);
    std::string s = buf;
    s.resize(12, ' ');
    return s;
}

} // namespace

TEST_F(file_test, source_of_a_file_is_byte_for_byte)
{
    std::string bytes("line one\r\n\0\x01\xff tail", 17);
    write("data.bin", bytes);
    write("empty", "");
    program_result r = run_zemta({"-source", dir + "/data.bin"});
    EXPECT_EQ(r.out, bytes);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);

    // A relative name is taken in the working directory.
    r = run_zemta({"-source", "data.bin"}, 30, dir);
    EXPECT_EQ(r.out, bytes);
    EXPECT_EQ(r.exit_code, 0);

    r = run_zemta({"-source", "file://" + dir + "/empty"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_code, 0);

    if (access("/etc/hostname", R_OK) == 0) {
        std::ifstream f("/etc/hostname", std::ios::binary);
        std::string expected((std::istreambuf_iterator<char>(f)),
                             std::istreambuf_iterator<char>());
        r = run_zemta({"-source", "/etc/hostname"});
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.exit_code, 0);
    }
}

// Files of /proc say they are empty and still hold data: they are read to
// their end, as any other file is.
TEST_F(file_test, files_whose_size_says_zero_are_read_to_the_end)
{
    std::ifstream f("/proc/version", std::ios::binary);
    std::string expected((std::istreambuf_iterator<char>(f)),
                         std::istreambuf_iterator<char>());
    struct stat st;
    ASSERT_EQ(stat("/proc/version", &st), 0);
    ASSERT_EQ(st.st_size, 0);
    ASSERT_FALSE(expected.empty());
    program_result r = run_zemta({"-source", "/proc/version"});
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.exit_code, 0) << r.err;

    // The program's own memory map, many reads long, as text.
    r = run_zemta({"-dump", "file:///proc/self/smaps"});
    EXPECT_GT(r.out.size(), 16384u);
    EXPECT_NE(r.out.find("\nRss:"), std::string::npos);
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(file_test, failures_print_the_reason_and_exit_1)
{
    program_result r = run_zemta({"-source", dir + "/missing"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "No such file or directory\n");
    EXPECT_EQ(r.exit_code, 1);

    // A FIFO with no writer is refused by its type, without waiting.
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    r = run_zemta({"-source", dir + "/fifo"}, 10);
    EXPECT_EQ(r.err, "Unknown file type\n");
    EXPECT_EQ(r.exit_code, 1);

    // A file that fails to read shows nothing of it, only the reason.
    if (access("/proc/self/mem", R_OK) == 0) {
        r = run_zemta({"-source", "/proc/self/mem"});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Input/output error\n");
        EXPECT_EQ(r.exit_code, 1);
    }

    r = run_zemta({"-anonymous", "-source", dir + "/missing"});
    EXPECT_EQ(r.err, "Bad URL syntax\n");
    EXPECT_EQ(r.exit_code, 1);
}

TEST_F(file_test, directory_listing_order_columns_and_escaping)
{
    ASSERT_EQ(mkdir((dir + "/b").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir + "/a").c_str(), 0700), 0);
    write("c", "12345");
    write("a<b&\"q\".txt", "x");
    ASSERT_EQ(symlink("nowhere", (dir + "/broken").c_str()), 0);
    std::time_t now = std::time(nullptr);
    std::time_t old = now - 200 * 86400, future = now + 2 * 3600,
                yesterday = now - 86400;
    set_mtime("c", yesterday);
    set_mtime("a<b&\"q\".txt", old);
    set_mtime("a", future);

    // Without the trailing slash the directory redirects to itself with
    // one, and the listing comes from there.
    program_result r = run_zemta({"-source", dir});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    const std::string &out = r.out;
    std::string head = "<html><head><title>" + dir +
                       "/</title></head><body><h2>Directory " + dir +
                       "/</h2><pre>";
    ASSERT_EQ(out.substr(0, head.size()), head);
    std::size_t up = out.find("<a href=\"../\">..</a>\n");
    std::size_t a = out.find("<a href=\"a/\">a</a>\n");
    std::size_t b = out.find("<a href=\"b/\">b</a>\n");
    std::size_t odd = out.find("<a href=\"a&lt;b&amp;&quot;q&quot;.txt\">"
                               "a&lt;b&amp;&quot;q&quot;.txt</a>\n");
    std::size_t broken = out.find("<a href=\"broken\">broken</a>\n");
    std::size_t c = out.find("<a href=\"c\">c</a>\n");
    ASSERT_NE(up, std::string::npos) << out;
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(odd, std::string::npos);
    ASSERT_NE(broken, std::string::npos);
    ASSERT_NE(c, std::string::npos);
    EXPECT_LT(up, a);
    EXPECT_LT(a, b);
    EXPECT_LT(b, odd); // Directories first, then files by name.
    EXPECT_LT(odd, broken);
    EXPECT_LT(broken, c);
    EXPECT_EQ(out.find("href=\"./\""), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 21), "</pre></body></html>\n");

    auto line_before = [&](std::size_t link) {
        std::size_t start = out.rfind('\n', link);
        start = start == std::string::npos ? 0 : start + 1;
        if (start < head.size())
            start = head.size();
        return out.substr(start, link - start);
    };
    // A name without status: "?", then blank size and date columns.
    EXPECT_EQ(line_before(broken), "? " + std::string(9 + 13, ' '));
    EXPECT_EQ(line_before(c),
              "-        5 " + date_column(yesterday, false) + " ");
    EXPECT_EQ(line_before(odd), "-        1 " + date_column(old, true) + " ");
    std::string a_line = line_before(a);
    EXPECT_EQ(a_line.substr(0, 2), "d ");
    EXPECT_EQ(a_line.substr(11), date_column(future, true) + " ");
}

// In process: the cache entry a file leaves, through the real scheduler.
namespace {

load_status file_stat;

void
file_done(load_status *stat, void *)
{
    if (stat->state < 0)
        loop_terminate = true;
}

// Fetches `url` (reloading: cache mode 3) and runs the loop until the
// request ends; the final state.
int
fetch_file(const std::string &url)
{
    static std::string current;
    current = url;
    file_stat = {};
    file_stat.end_fn = file_done;
    loop_terminate = false;
    event_loop_run(
        [](void *) {
            if (fetch_url(as_bytes(current.c_str()), nullptr, &file_stat, 0,
                          3) != 0)
                loop_terminate = true;
        },
        nullptr);
    loop_terminate = false;
    return file_stat.state;
}

} // namespace

TEST_F(file_test, reloading_a_shrunk_file_keeps_only_the_new_content)
{
    error_pause = false;
    int before = mem_total;
    write("doc.txt", "a much longer first version");
    std::string url = "file://" + dir + "/doc.txt";
    ASSERT_EQ(fetch_file(url), ST_OK);
    ASSERT_NE(file_stat.cache_entry, nullptr);
    EXPECT_EQ(entry_text(file_stat.cache_entry), "a much longer first version");
    EXPECT_STREQ(as_chars(file_stat.cache_entry->head), "");

    write("doc.txt", "short");
    ASSERT_EQ(fetch_file(url), ST_OK);
    cache_entry_rec *e = file_stat.cache_entry;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(entry_text(e), "short");
    EXPECT_EQ(e->incomplete, 0);

    write("empty", "");
    ASSERT_EQ(fetch_file("file://" + dir + "/empty"), ST_OK);
    EXPECT_EQ(entry_text(file_stat.cache_entry), "");
    EXPECT_EQ(file_stat.cache_entry->incomplete, 0);

    ASSERT_EQ(fetch_file("file://" + dir), ST_OK);
    ASSERT_NE(file_stat.cache_entry, nullptr);
    EXPECT_EQ(std::string(as_chars(file_stat.cache_entry->redirect)),
              "file://" + dir + "/");
    EXPECT_EQ(file_stat.cache_entry->redirect_as_get, 1);
    EXPECT_EQ(entry_text(file_stat.cache_entry), "");

    cache_shrink(true);
    EXPECT_EQ(mem_total, before);
}

TEST_F(file_test, a_listing_never_gives_an_entry_another_files_status)
{
    error_pause = false;
    // Its full path is longer than one grain of a growable string, so that
    // building it for stat has to grow it. Cut short, it would name the
    // directory, and the file would be listed as a subdirectory.
    const std::string name(240, 'n');
    write(name, "x");
    for_each_allocation_failure(
        [&] { fetch_file("file://" + dir + "/"); },
        [&] {
            if (file_stat.state == ST_OK && file_stat.cache_entry) {
                std::string text = entry_text(file_stat.cache_entry);
                EXPECT_EQ(text.find(name + "/"), std::string::npos) << text;
            }
            conn_abort_all();
            run_deferred_calls();
            cache_shrink(true);
        });
}

// A form may post to a directory named without its slash: the redirect
// names the directory with "/", not the posted data with a "/" after it.
TEST_F(file_test, a_posted_directory_redirects_without_its_data)
{
    ASSERT_EQ(fetch_file("file://" + dir + "\x01" + "a=b"), ST_OK);
    ASSERT_NE(file_stat.cache_entry, nullptr);
    ASSERT_NE(file_stat.cache_entry->redirect, nullptr);
    EXPECT_EQ(std::string(as_chars(file_stat.cache_entry->redirect)),
              "file://" + dir + "/");
    cache_shrink(true);
}

namespace {

// `n` bytes of text that deflate cannot shrink much, so that its gzip form
// is several read pieces long too.
std::string
noisy_text(std::size_t n)
{
    std::string s(n, ' ');
    std::uint32_t x = 12345;
    for (char &c : s) {
        x = x * 1103515245 + 12345;
        c = static_cast<char>('a' + (x >> 16) % 26);
    }
    return s;
}

// The entry holds its document in one block without room to spare: no
// reader has to join fragments, which would hold the document twice.
void
expect_one_block(cache_entry_rec *e)
{
    int fragments = 0;
    for (fragment *f : list_range<fragment>(&e->fragments)) {
        fragments++;
        EXPECT_EQ(f->offset, 0);
        EXPECT_EQ(f->capacity, f->length);
        EXPECT_EQ(f->length, e->length);
    }
    EXPECT_EQ(fragments, e->length > 0 ? 1 : 0);
}

} // namespace

// Read a piece at a time, a file still lands in its entry as one block,
// whether its size is right, says 0, or says more than it holds, and
// whether it is decoded or, failing that, shown as it is.
TEST_F(file_test, a_file_is_held_in_one_block_whatever_its_size_says)
{
    error_pause = false;
    int before = mem_total;
    const std::string text = noisy_text((3 << 20) + 5);
    const std::string coded = zlib_coded(text, 31);
    ASSERT_GT(coded.size(), 1u << 20); // Read in more than one piece.
    std::string cut = coded.substr(0, coded.size() - 4);
    std::string corrupt = coded;
    corrupt[coded.size() / 2] ^= 0x55;
    write("big.txt", text);
    write("big.txt.gz", coded);
    write("cut.txt.gz", cut);
    write("corrupt.txt.gz", corrupt);
    struct {
        std::string path;
        std::string expected; // Empty: whatever the system gives.
        const char *head;
    } cases[] = {
        {dir + "/big.txt", text, ""},
        {dir + "/big.txt.gz", text, "\r\nContent-Encoding: gzip\r\n"},
        {dir + "/cut.txt.gz", cut, ""},
        {dir + "/corrupt.txt.gz", corrupt, ""},
        // Says 0 and holds tens of kilobytes.
        {"/proc/self/smaps", "", ""},
        // Says a page and holds a line.
        {"/sys/kernel/mm/transparent_hugepage/enabled", "", ""},
    };
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.path);
        if (access(tc.path.c_str(), R_OK) != 0)
            continue;
        if (tc.expected.empty() && tc.path.rfind("/sys/", 0) == 0) {
            std::ifstream f(tc.path, std::ios::binary);
            tc.expected.assign(std::istreambuf_iterator<char>(f),
                               std::istreambuf_iterator<char>());
        }
        ASSERT_EQ(fetch_file("file://" + tc.path), ST_OK);
        cache_entry_rec *e = file_stat.cache_entry;
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->incomplete, 0);
        EXPECT_STREQ(as_chars(e->head), tc.head);
        std::string got = entry_text(e);
        if (!tc.expected.empty())
            EXPECT_TRUE(got == tc.expected)
                << got.size() << " bytes, not " << tc.expected.size();
        else
            EXPECT_NE(got.find("\nRss:"), std::string::npos);
        expect_one_block(e);
    }
    cache_shrink(true);
    EXPECT_EQ(mem_total, before);
}

// Memory that runs out while a file is read and decoded stops the load
// with the error, and leaves no part of the file claimed as the whole.
TEST_F(file_test, memory_running_out_mid_file_leaves_no_partial_page)
{
    error_pause = false;
    const std::string text = noisy_text(3 << 20);
    write("big.txt.gz", zlib_coded(text, 31));
    write("big.txt", text);
    for (const char *name : {"big.txt.gz", "big.txt"}) {
        SCOPED_TRACE(name);
        const std::string url = "file://" + dir + "/" + name;
        for_each_allocation_failure(
            [&] { fetch_file(url); },
            [&] {
                cache_entry_rec *e = nullptr;
                if (file_stat.state == ST_OK) {
                    ASSERT_EQ(cache_peek(as_bytes(url.c_str()), &e), 0);
                    EXPECT_EQ(e->incomplete, 0);
                    EXPECT_TRUE(entry_text(e) == text);
                } else {
                    // Without memory for the request itself there is no
                    // state to see: it never started.
                    EXPECT_TRUE(file_stat.state == ST_OUT_OF_MEMORY ||
                                file_stat.state == 0)
                        << file_stat.state;
                    if (cache_peek(as_bytes(url.c_str()), &e) == 0) {
                        EXPECT_EQ(e->incomplete, 1);
                        EXPECT_EQ(e->stored_bytes, 0);
                    }
                }
                conn_abort_all();
                run_deferred_calls();
                cache_shrink(true);
            });
    }
}

namespace {

// Checks, as they arrive, the bytes of a file that is all zero bytes but
// for a few marks.
struct marked_check {
    std::vector<std::pair<std::int64_t, char>> marks; // In offset order.
    std::int64_t count = 0;
    std::int64_t first_bad = -1;

    void take(const char *p, std::size_t n)
    {
        static const char zeros[65536] = {};
        auto end = count + static_cast<std::int64_t>(n);
        std::size_t next = 0;
        while (next < marks.size() && marks[next].first < count)
            next++;
        for (std::int64_t at = count; at < end && first_bad < 0;) {
            std::int64_t stop = end;
            if (next < marks.size() && marks[next].first < end)
                stop = marks[next].first;
            while (at < stop && first_bad < 0) {
                auto k = static_cast<std::size_t>(
                    std::min<std::int64_t>(stop - at, sizeof zeros));
                if (std::memcmp(p + (at - count), zeros, k) != 0)
                    first_bad = at;
                at += static_cast<std::int64_t>(k);
            }
            if (at == stop && stop < end) {
                if (p[at - count] != marks[next].second)
                    first_bad = at;
                at++;
                next++;
            }
        }
        count = end;
    }
};

long
available_memory_kb()
{
    std::ifstream f("/proc/meminfo");
    std::string key;
    long value;
    while (f >> key >> value) {
        if (key == "MemAvailable:")
            return value;
        f.ignore(64, '\n');
    }
    return 0;
}

} // namespace

// A large file is held once: the program never needs much more memory
// than the file's size, also past what 32 bits count, where it is held in
// more than one block. The files are sparse, so they take no disk, and
// they hold marks where the reads and the blocks meet.
TEST_F(file_test, a_large_file_is_held_once)
{
    constexpr std::int64_t MiB = 1 << 20, GiB = MiB << 10;
    const struct {
        const char *name;
        std::int64_t size;
        std::vector<std::int64_t> marks;
    } cases[] = {
        {"pieces", 192 * MiB, {0, MiB - 1, MiB, 100 * MiB + 7}},
        {"past_32_bits",
         2 * GiB + 4096,
         {0, GiB - 1, GiB, 2 * GiB - 1, 2 * GiB, 2 * GiB + 100}},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        std::int64_t size = tc.size;
        struct statvfs fs;
        ASSERT_EQ(statvfs(dir.c_str(), &fs), 0);
        if (available_memory_kb() < 2 * size / 1024 ||
            static_cast<std::int64_t>(fs.f_bavail) *
                    static_cast<std::int64_t>(fs.f_frsize) <
                size) {
            std::printf("skipped %s: not enough memory or disk\n", tc.name);
            continue;
        }
        std::string path = dir + "/" + tc.name + ".bin";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size - 1), 0);
        marked_check check;
        for (std::int64_t at : tc.marks) {
            char c = static_cast<char>('A' + check.marks.size());
            ASSERT_EQ(pwrite(fd, &c, 1, at), 1);
            check.marks.emplace_back(at, c);
        }
        ASSERT_EQ(pwrite(fd, "Z", 1, size - 1), 1);
        check.marks.emplace_back(size - 1, 'Z');
        close(fd);

        program_result r = run_zemta(
            {"-source", path}, 300, "", "", "C",
            [&](const char *bytes, std::size_t n) { check.take(bytes, n); });
        unlink(path.c_str());
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(check.count, size);
        EXPECT_EQ(check.first_bad, -1);
        // Twice the file would be the fault; the sanitizers' shadow and
        // the program's own start-up fit into the half above it.
        EXPECT_LT(r.max_rss_kb, size * 3 / 2 / 1024);
    }
}
