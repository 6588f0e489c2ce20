// A body a little over 2 GiB, with a Content-Length, up to the close and
// as one chunk of that size, fetched with -source into a pipe: every byte
// arrives, in order, from one request, and the program holds far less
// than the body at any time, since what has been written leaves the
// cache.
#include "support/big_body.h"
#include "support/run_program.h"
#include "support/test_files.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iterator>
#include <unistd.h>

namespace {

// Past what 32 bits count, by a few pages.
constexpr std::int64_t BIG_SIZE = (std::int64_t{2} << 30) + 4096;

class large_source_test : public ::testing::TestWithParam<big_framing> {};

TEST_P(large_source_test, source_past_two_gigabytes_arrives_whole)
{
    big_body_server server(BIG_SIZE, GetParam());
    big_body_check check;
    program_result p = run_zemta(
        {"-source", server.base() + "/dvd.iso"}, 900, "", "", "C",
        [&](const char *bytes, std::size_t n) {
            check.take(reinterpret_cast<const unsigned char *>(bytes), n);
        });
    EXPECT_EQ(p.exit_code, 0);
    EXPECT_EQ(p.signal, 0);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(check.count, BIG_SIZE);
    EXPECT_EQ(check.first_bad, -1);
    EXPECT_EQ(server.requests(), 1);
    // A quarter of the body would be far more than the program needs.
    EXPECT_LT(p.max_rss_kb, BIG_SIZE / 4 / 1024);
}

INSTANTIATE_TEST_SUITE_P(framings, large_source_test,
                         ::testing::Values(big_framing::length,
                                           big_framing::close,
                                           big_framing::chunked),
                         [](const auto &row) {
                             switch (row.param) {
                             case big_framing::length:
                                 return "content_length";
                             case big_framing::close:
                                 return "up_to_the_close";
                             case big_framing::chunked:
                                 return "one_chunk";
                             }
                             return "unknown";
                         });

// A local file of that size: a sparse file of zeros with a mark at its
// start, on both sides of 2 GiB and at its end, so that a piece lost,
// doubled or moved shows.
TEST(large_source, local_file_past_two_gigabytes_arrives_whole)
{
    temp_dir dir("large");
    ASSERT_FALSE(dir.path.empty());
    std::string name = dir.path + "/disk.img";
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::int64_t marks[] = {0, (std::int64_t{2} << 30) - 1,
                                  std::int64_t{2} << 30, BIG_SIZE - 1};
    for (std::int64_t at : marks)
        ASSERT_EQ(pwrite(fd, "M", 1, at), 1);
    close(fd);

    // The zeros are passed over a block at a time: a byte at a time takes
    // minutes in the test build.
    static const char zeros[4096] = {};
    std::int64_t count = 0, marked = 0, wrong = -1;
    auto take = [&](const char *bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; i++, count++) {
            auto block =
                static_cast<std::int64_t>(std::min(n - i, sizeof zeros));
            bool no_mark = marked == 4 || marks[marked] >= count + block;
            if (no_mark && !std::memcmp(bytes + i, zeros,
                                        static_cast<std::size_t>(block))) {
                i += static_cast<std::size_t>(block) - 1;
                count += block - 1;
                continue;
            }
            bool mark = bytes[i] == 'M';
            bool want = marked < 4 && count == marks[marked];
            marked += mark;
            if ((mark != want || (!mark && bytes[i])) && wrong < 0)
                wrong = count;
        }
    };
    program_result p = run_zemta({"-source", name}, 900, "", "", "C", take);
    EXPECT_EQ(p.exit_code, 0);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(count, BIG_SIZE);
    EXPECT_EQ(marked, 4);
    EXPECT_EQ(wrong, -1);
    // The file is held once, not once more in a block of its own.
    EXPECT_LT(p.max_rss_kb, BIG_SIZE * 3 / 2 / 1024);
}

} // namespace
