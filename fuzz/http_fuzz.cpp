// fuzz/http_fuzz.cpp: an HTTP response of arbitrary bytes through the
// readers the client uses: the end of the header, the status line, the
// header fields the client looks at, the framing and the body reader.
//
// The first byte chooses the size of the pieces in which the response
// "arrives" (1 to 16 bytes, or all at once) and whether the body is a
// resume from offset 100; the rest is the response. Each reader is run
// twice, over the whole response and piece by piece the way the client
// feeds it from its buffer, and both runs must agree: the same header end,
// the same body bytes, the same ending. Every step must use only bytes it
// was given, and mem_total must come back to where it started.
#include "fuzz/fuzz.h"
#include "net/http.h"
#include "net/http_date.h"
#include "net/http_read.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The header end found by feeding p in pieces of `piece` bytes.
int
header_end_in_pieces(const unsigned char *p, int len, int piece)
{
    int scanned = 0;
    for (int have = 0; have < len;) {
        have = have + piece < len ? have + piece : len;
        int end = http_header_end(p, have, &scanned);
        fuzz_check(scanned >= 0 && scanned <= have);
        if (end != 0)
            return end;
    }
    return 0;
}

struct body_result {
    std::string body;
    int ending = HTTP_BODY_MORE;
    int used = 0; // Bytes of the input consumed.
};

// Reads the body from p as the client does from its buffer: what has
// come is stepped over, the bytes used are dropped, the rest waits for the
// next piece.
body_result
read_body(const http_framing *f, const unsigned char *p, int len, int piece)
{
    body_result out;
    http_body_reader r = http_body_start(f);
    std::string buffer;
    int fed = 0;
    int steps = 0;
    while (out.ending == HTTP_BODY_MORE && fed < len) {
        int add = piece < len - fed ? piece : len - fed;
        buffer.append(reinterpret_cast<const char *>(p + fed),
                      static_cast<std::size_t>(add));
        fed += add;
        int used = 0;
        for (;;) {
            // The client's buffer always ends in a NUL.
            const auto *at =
                reinterpret_cast<const unsigned char *>(buffer.c_str()) + used;
            int n = static_cast<int>(buffer.size()) - used;
            int skip = -1, data = -1;
            int s = http_body_step(&r, at, n, &skip, &data);
            fuzz_check(++steps < 4 * len + 16); // Every step makes progress.
            fuzz_check(skip >= 0 && data >= 0 && skip + data <= n);
            if (s == HTTP_BODY_BAD) {
                out.ending = s;
                break;
            }
            fuzz_check(s != HTTP_BODY_DATA || data > 0);
            out.body.append(reinterpret_cast<const char *>(at + skip),
                            static_cast<std::size_t>(data));
            used += skip + data;
            if (s != HTTP_BODY_DATA) {
                out.ending = s;
                break;
            }
        }
        out.used = fed - static_cast<int>(buffer.size()) + used;
        buffer.erase(0, static_cast<std::size_t>(used));
    }
    return out;
}

// Every field the client or the code-page and cookie code reads.
void
read_fields(const unsigned char *head)
{
    static const char *const names[] = {
        "Location", "Content-Type",  "Last-Modified", "Date",   "Accept-Ranges",
        "Server",   "Content-Range", "Set-Cookie",    "Charset"};
    for (const char *name : names) {
        const unsigned char *cont = nullptr;
        int count = 0;
        while (unsigned char *v = header_value(head, name, &cont)) {
            fuzz_check(++count < 1 << 20);
            for (const char *param : {"charset", "expires", "path"})
                if (unsigned char *p = header_param(v, param))
                    mem_free(p);
            (void)http_date_to_time(v);
            mem_free(v);
        }
    }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1 || size > 1 << 18)
        return 0;
    error_pause = false;
    long start = mem_total;
    unsigned mode = data[0];
    const unsigned char *p = data + 1;
    int len = static_cast<int>(size - 1);
    int piece = mode & 16 ? len + 1 : static_cast<int>(mode & 15) + 1;
    int pos = mode & 32 ? 100 : 0;

    int whole_scanned = 0;
    int end = http_header_end(p, len, &whole_scanned);
    fuzz_check(end == header_end_in_pieces(p, len, piece));
    fuzz_check(end >= -1 && end <= len);
    if (end <= 0)
        return 0;

    auto *head = static_cast<unsigned char *>(
        mem_alloc(static_cast<std::size_t>(end) + 1));
    if (!head)
        return 0;
    std::memcpy(head, p, static_cast<std::size_t>(end));
    head[end] = 0;
    int version = -1;
    int code = http_status_code(head, &version);
    fuzz_check(code == -1 || (code >= 100 && code <= 999));
    if (code >= 0) {
        fuzz_check(version >= 0 && version <= 99);
        bool close = http_server_closes(head, version);
        std::int64_t range = http_range_start(head, pos);
        fuzz_check(range >= -1 && range <= HTTP_MAX_BODY_OFFSET);
        read_fields(head);
        http_framing f;
        if (http_read_framing(head, version, pos, close, &f) == 0) {
            fuzz_check(f.length >= -2);
            fuzz_check(f.length != -1 || f.close);
            fuzz_check(f.expected_length >= -1);
            fuzz_check(f.close_ends_body || f.length != -1);
            const unsigned char *body = p + end;
            int body_len = len - end;
            body_result whole = read_body(&f, body, body_len, body_len + 1);
            body_result pieces = read_body(&f, body, body_len, piece);
            fuzz_check(whole.ending == pieces.ending);
            if (whole.ending != HTTP_BODY_BAD) {
                fuzz_check(whole.body == pieces.body);
                fuzz_check(whole.used == pieces.used);
            }
            fuzz_check(whole.body.size() <= static_cast<std::size_t>(body_len));
            if (f.length >= 0)
                fuzz_check(whole.body.size() <=
                           static_cast<std::size_t>(f.length));
        }
    }
    mem_free(head);
    if (mem_total != start)
        std::abort();
    return 0;
}
