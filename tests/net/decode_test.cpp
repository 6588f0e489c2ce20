// The decoder of content codings on its own: every coding fed in pieces of
// every size gives the document back byte for byte; corrupt and cut-off
// data are told apart from data that has ended.
#include "net/decode.h"

#include "support/leak_check.h"
#include "support/net_harness.h"

#include <string>
#include <vector>
#include <zlib.h>

namespace {

// A document that is long enough to need several output pieces and
// several deflate blocks.
std::string
document()
{
    std::string text;
    // The numbers run 0, 919, 838 and so on, repeating after 1000 lines, so the text is the same
    // in each run and compresses without being one repeated line. It ends with a whole line and so
    // may slightly exceed 100000 bytes.
    for (int i = 0; text.size() < 100000; i++)
        text += "line " + std::to_string(i * 7919 % 1000) + " of the page\n";
    return text;
}

bool
collect(void *data, const unsigned char *bytes, int n)
{
    // One feed may deliver several pieces, so they are appended in the order they come.
    static_cast<std::string *>(data)->append(as_chars(bytes),
                                             static_cast<std::size_t>(n));
    return true;
}

// The defaults are also the answer when no decoder could be made or there was no data to feed:
// DECODE_MORE, unfinished and empty.
struct result {
    std::string out;
    int last = DECODE_MORE; // The last feed's answer.
    bool finished = false;
};

result
decode(int coding, const std::string &data, std::size_t piece)
{
    result r;
    content_decoder *d = decoder_new(coding);
    if (!d)
        return r;
    // The last piece may be shorter: 10 bytes in pieces of 4 are fed as 4, 4 and 2. A piece of 0
    // would never advance.
    for (std::size_t at = 0; at < data.size(); at += piece) {
        std::size_t n = std::min(piece, data.size() - at);
        r.last = decoder_feed(d, as_bytes(data.data() + at),
                              static_cast<int>(n), collect, &r.out);
        // Only negative answers stop the loop. After DECODE_END feeding goes on, which is how a
        // second gzip member or trailing bytes reach the decoder, and last is then the answer to
        // the final piece.
        if (r.last < 0)
            break;
    }
    // The decoder has to be asked before it is freed.
    r.finished = decoder_finished(d);
    decoder_free(d);
    return r;
}

} // namespace

using content_decode_test = leak_checked;

TEST_F(content_decode_test,
       every_coding_in_pieces_of_any_size_gives_the_document)
{
    const std::string text = document();
    // The second argument of zlib_coded follows zlib's window bits: 15 gives a zlib stream, 16
    // more gives gzip, and a negative value gives bare deflate.
    struct {
        const char *name;
        int coding;
        std::string data;
    } const cases[] = {
        {"gzip", CODING_GZIP, zlib_coded(text, 31)},
        {"deflate as a zlib stream", CODING_DEFLATE, zlib_coded(text, 15)},
        {"bare deflate", CODING_DEFLATE, zlib_coded(text, -15)},
        {"two gzip members", CODING_GZIP,
         zlib_coded(text.substr(0, 40000), 31) +
             zlib_coded(text.substr(40000), 31)},
        {"bytes after the end are ignored", CODING_GZIP,
         zlib_coded(text, 31) + "\n\n"},
    };
    for (const auto &tc : cases) {
        // Pieces of 1 split each header and trailer at every byte, while the last size feeds
        // everything in one call.
        for (std::size_t piece : {std::size_t{1}, std::size_t{2},
                                  std::size_t{777}, tc.data.size()}) {
            SCOPED_TRACE(std::string(tc.name) + ", pieces of " +
                         std::to_string(piece));
            result r = decode(tc.coding, tc.data, piece);
            // Comparing inside EXPECT_TRUE makes a failure print the size instead of two whole
            // documents.
            EXPECT_TRUE(r.out == text) << r.out.size() << " bytes";
            EXPECT_EQ(r.last, DECODE_END);
            EXPECT_TRUE(r.finished);
        }
    }
}

TEST_F(content_decode_test, corrupt_and_cut_off_data)
{
    const std::string text = document();
    std::string gz = zlib_coded(text, 31);
    std::string broken = gz;
    // The middle of the data lies well past the gzip header, so the damage is met after decoding
    // has begun. XOR with a nonzero value is sure to change the byte.
    broken[broken.size() / 2] ^= 0x55;
    // A gzip trailer is 8 bytes long, so cutting 9 also removes the last byte of the deflate data.
    // That is missing input, not wrong input, so the answer stays DECODE_MORE and only finished
    // tells that the body is incomplete.
    struct {
        const char *name;
        int coding;
        std::string data;
        int last;
        bool finished;
    } const cases[] = {
        {"cut off", CODING_GZIP, gz.substr(0, gz.size() - 9), DECODE_MORE,
         false},
        {"a changed byte", CODING_GZIP, broken, DECODE_BAD, false},
        {"not gzip at all", CODING_GZIP, "plain text, not coded", DECODE_BAD,
         false},
        {"gzip sent as deflate", CODING_DEFLATE, gz, DECODE_BAD, false},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        result r = decode(tc.coding, tc.data, 4096);
        EXPECT_EQ(r.last, tc.last);
        EXPECT_EQ(r.finished, tc.finished);
    }
    // A cut-off body still gives what it holds of the document.
    std::string part =
        decode(CODING_GZIP, gz.substr(0, gz.size() - 9), 4096).out;
    EXPECT_GT(part.size(), text.size() / 2);
    // The output must be an exact prefix of the document, not merely long enough.
    EXPECT_EQ(text.compare(0, part.size(), part), 0);
}

// A missing or empty value means no coding. Case and surrounding spaces do not matter, but a list
// is unknown as a whole even if it starts with a known name.
TEST_F(content_decode_test, coding_names)
{
    struct {
        const char *value;
        int coding;
    } const cases[] = {
        {nullptr, CODING_NONE},       {"", CODING_NONE},
        {"identity", CODING_NONE},    {"gzip", CODING_GZIP},
        {" GZip ", CODING_GZIP},      {"x-gzip", CODING_GZIP},
        {"deflate", CODING_DEFLATE},  {"br", CODING_UNKNOWN},
        {"gzip, br", CODING_UNKNOWN},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.value ? tc.value : "(none)");
        EXPECT_EQ(content_coding(as_bytes(tc.value)), tc.coding);
    }
}

// zlib's allocations go through the program's allocator: each may fail,
// and the decoder then says so and gives everything back.
TEST_F(content_decode_test, every_allocation_may_fail)
{
    std::string gz = zlib_coded(document(), 31);
    result r;
    for_each_allocation_failure(
        [&] { r = decode(CODING_GZIP, gz, gz.size()); },
        [&] {
            // Either decoding finished, or the decoder reported the failure, or nothing came out,
            // as when decoder_new itself failed and last kept its DECODE_MORE. Partial output
            // without DECODE_NOMEM fails the test.
            EXPECT_TRUE(r.finished || r.last == DECODE_NOMEM || r.out.empty());
        });
}
