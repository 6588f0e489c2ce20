// A body a little over 2 GiB, with a Content-Length, up to the close and
// as one chunk of that size, fetched with -source into a pipe: every byte
// arrives, in order, from one request, and the program holds far less
// than the body at any time, since what has been written leaves the
// cache.
#include "support/big_body.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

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

} // namespace
