// The readers of a response: the same answer however the bytes arrive.
#include "net/http_read.h"

#include "support/leak_check.h"

#include <algorithm>
#include <string>

namespace {

using http_read_test = leak_checked;

// The header end found when p arrives `piece` bytes at a time.
int
end_in_pieces(const std::string &p, int piece)
{
    // The same variable goes into each call, so http_header_end can keep its place between pieces.
    // Resetting it inside the loop would no longer test a header end split over two pieces.
    int scanned = 0;
    const auto *bytes = reinterpret_cast<const unsigned char *>(p.c_str());
    int len = static_cast<int>(p.size());
    for (int have = 0; have < len;) {
        have = std::min(have + piece, len);
        // Zero means more bytes are needed; a rejection (-1) stops the loop just as a found end
        // does. The 29-byte "CR LF" text in pieces of 7 gives 0 at 7, 14 and 21 bytes, then 25 at
        // 28.
        if (int end = http_header_end(bytes, have, &scanned))
            return end;
    }
    return 0;
}

struct body {
    std::string data;
    int ending = HTTP_BODY_MORE;
};

// The body read from `text` arriving `piece` bytes at a time, as the client
// reads it from its buffer.
body
read_body(const http_framing &f, const std::string &text, int piece)
{
    body out;
    http_body_reader r = http_body_start(&f);
    std::string buffer;
    for (std::size_t fed = 0;
         out.ending == HTTP_BODY_MORE && fed < text.size();) {
        // substr shortens the last piece by itself, and fed may then pass the end of the text,
        // which ends the outer loop.
        buffer += text.substr(fed, static_cast<std::size_t>(piece));
        fed += static_cast<std::size_t>(piece);
        std::size_t used = 0;
        for (;;) {
            int skip, data;
            int s = http_body_step(
                &r,
                reinterpret_cast<const unsigned char *>(buffer.c_str()) + used,
                static_cast<int>(buffer.size() - used), &skip, &data);
            // On a bad body skip and data are not used. What earlier steps delivered stays in
            // out.data, so "first" survives the oversized chunk that follows it.
            if (s == HTTP_BODY_BAD) {
                out.ending = s;
                break;
            }
            // Framing bytes come first in a step and data right behind them, so the data starts at
            // used + skip and both are consumed together.
            out.data += buffer.substr(used + static_cast<std::size_t>(skip),
                                      static_cast<std::size_t>(data));
            used += static_cast<std::size_t>(skip + data);
            if (s != HTTP_BODY_DATA) {
                out.ending = s;
                break;
            }
        }
        // Only consumed bytes go. An unfinished size line stays at the front of the buffer and is
        // offered again with the next piece joined to it.
        buffer.erase(0, used);
    }
    return out;
}

// A length of -2 marks a chunked body and -1 an unknown total, the same values the framing test
// below expects from a Transfer-Encoding header.
http_framing
chunked()
{
    http_framing f{};
    f.length = -2;
    f.expected_length = -1;
    return f;
}

} // namespace

TEST_F(http_read_test, header_ends_the_same_in_any_pieces)
{
    // The end counts the empty line too: 17 + 6 + 2 = 25 in the first row. At the limit, 20 bytes
    // before the run of a's, 1048576 - 24 of them and 4 for the line ends make exactly 1048576,
    // which is still accepted; one more is not.
    struct {
        const char *name;
        std::string text;
        int end;
    } const cases[] = {
        {"CR LF", "HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody", 25},
        {"LF", "HTTP/1.1 200 OK\nA: b\n\nbody", 22},
        {"LF then CR LF", "HTTP/1.1 200 OK\n\r\nx", 18},
        {"not yet", "HTTP/1.1 200 OK\r\nA: b\r\n\r", 0},
        {"a CR alone", "HTTP/1.1 200 OK\r\nA: \rb\r\n\r\n", -1},
        {"a NUL", std::string("HTTP/1.1 200 OK\r\nA: \0\r\n\r\n", 26), -1},
        {"LF CR and something else", "HTTP/1.1 200 OK\n\rx", -1},
        {"just under the limit",
         "HTTP/1.1 200 OK\r\nX: " + std::string(1048576 - 24, 'a') + "\r\n\r\n",
         1048576},
        {"a byte over it, complete",
         "HTTP/1.1 200 OK\r\nX: " + std::string(1048576 - 23, 'a') + "\r\n\r\n",
         -1},
        {"over it, not complete",
         "HTTP/1.1 200 OK\r\nX: " + std::string(1048576, 'a'), -1},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        // The last size, 2097152, exceeds the longest text, so that round delivers everything at
        // once.
        for (int piece : {1, 2, 3, 7, 1 << 21}) {
            SCOPED_TRACE(piece);
            EXPECT_EQ(end_in_pieces(tc.text, piece), tc.end);
        }
    }
}

TEST_F(http_read_test, chunked_bodies_read_the_same_in_any_pieces)
{
    std::string many;
    std::string many_data;
    // The letters cycle, so a lost, doubled or swapped chunk changes the collected data and not
    // just its length.
    for (int i = 0; i < 5000; i++) {
        many +=
            "1\r\n" + std::string(1, static_cast<char>('a' + i % 26)) + "\r\n";
        many_data += static_cast<char>('a' + i % 26);
    }
    // Data ahead of an error is still delivered: "1\r\nab" yields "a" and fails on "b", where the
    // line end should be. 2^63 is one more than a signed 64-bit size can hold.
    struct {
        const char *name;
        std::string text;
        std::string data;
        int ending;
    } const cases[] = {
        {"two chunks and a trailer",
         "5\r\nhello\r\n3;x=y\r\nabc\r\n0\r\nT: 1\r\n\r\n", "helloabc",
         HTTP_BODY_END},
        {"line feeds only", "2\nok\n0\n\n", "ok", HTTP_BODY_END},
        {"five thousand chunks of a byte", many + "0\r\n\r\n", many_data,
         HTTP_BODY_END},
        {"not ended", "4\r\nabcd\r\n", "abcd", HTTP_BODY_MORE},
        {"no digits", "zz\r\n", "", HTTP_BODY_BAD},
        {"2^63", "5\r\nfirst\r\n8000000000000000\r\nmore", "first",
         HTTP_BODY_BAD},
        {"data longer than its size", "1\r\nab\r\n", "a", HTTP_BODY_BAD},
        {"a control byte in a size line", "5\x01\r\nhello\r\n", "",
         HTTP_BODY_BAD},
        {"a size line of 64 KiB and more",
         "5;" + std::string(65536, 'x') + "\r\nhello\r\n0\r\n\r\n", "",
         HTTP_BODY_BAD},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        for (int piece : {1, 2, 5, 4096, 1 << 20}) {
            SCOPED_TRACE(piece);
            body b = read_body(chunked(), tc.text, piece);
            EXPECT_EQ(b.ending, tc.ending);
            EXPECT_TRUE(b.data == tc.data) << b.data.size() << " bytes";
        }
    }
}

TEST_F(http_read_test, framing_follows_length_chunking_and_persistence)
{
    // The expected total is pos plus the length: 10 + 5 = 15, and 2147483649 + 2147483647 = 2^32.
    // A length of 2^59 - 1 resumed at 1 is refused, while a negative length counts as none and the
    // body runs to the close.
    struct {
        const char *head;
        std::int64_t pos;
        std::int64_t length, expected;
        int close, close_ends_body, result;
    } const cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 0, 5, 5, 0, 0, 0},
        {"HTTP/1.1 206 P\r\nContent-Length: 5\r\n\r\n", 10, 5, 15, 0, 0, 0},
        {"HTTP/1.1 200 OK\r\n\r\n", 0, -1, -1, 1, 1, 0},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 0, -2, -1, 0,
         0, 0},
        // Bodies of several gigabytes, also where the resumed part starts
        // past what 32 bits count.
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", 0,
         99999999999, 99999999999, 0, 0, 0},
        {"HTTP/1.1 206 P\r\nContent-Length: 2147483647\r\n\r\n", 2147483649,
         2147483647, 4294967296, 0, 0, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", 0,
         -1, -1, 0, 0, -1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 576460752303423487\r\n\r\n", 1, -1,
         -1, 0, 0, -1},
        {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", 0, -1, -1, 1, 1, 0},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.head);
        const auto *head = reinterpret_cast<const unsigned char *>(tc.head);
        int version;
        // This call must come first, because it fills in version, which both http_server_closes
        // and http_read_framing take.
        ASSERT_GT(http_status_code(head, &version), 0);
        http_framing f;
        ASSERT_EQ(http_read_framing(head, version, tc.pos,
                                    http_server_closes(head, version), &f),
                  tc.result);
        // A refused header promises nothing about the fields of f, so they are not compared.
        if (tc.result)
            continue;
        EXPECT_EQ(f.length, tc.length);
        EXPECT_EQ(f.expected_length, tc.expected);
        EXPECT_EQ(f.close, tc.close);
        EXPECT_EQ(f.close_ends_body, tc.close_ends_body);
    }
}
