// fuzz/ftp_fuzz.cpp: the FTP reply reader and the listing converter on
// arbitrary server bytes.
//
// The first input byte picks the reply mode and the size of the pieces in
// which the rest arrives. The rest is read as control replies until none
// is complete, and then, piece by piece, as listing data through a buffer
// of the data connection's size, the way the client converts it. Replies
// must have codes from 100 to 999 and be taken from the buffer; the
// converter must always make progress on a full buffer, and the page it
// writes may hold no control byte and no byte above 127. mem_total must
// come back to where it started.
#include "fuzz/fuzz.h"
#include "net/cache.h"
#include "net/connect.h"
#include "net/ftp.h"
#include "net/sched.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

static void
fuzz_replies(int mode, const std::uint8_t *bytes, int size)
{
    connection c{};
    c.timeout_timer = -1;
    auto *b = static_cast<rx_buffer *>(
        mem_alloc(sizeof(rx_buffer) + static_cast<std::size_t>(size) + 4));
    if (!b)
        return;
    *b = {};
    b->capacity = size;
    b->length = size;
    if (size)
        std::memcpy(rx_data(b), bytes, static_cast<std::size_t>(size));
    rx_data(b)[size] = 0;
    for (;;) {
        int before = b->length;
        int code = ftp_response(&c, b, mode);
        if (code <= 0)
            break;
        if (code < 100 || code > 999)
            std::abort();
        if (mode == 2) {
            if (b->length != before)
                std::abort();
            break;
        }
        if (b->length >= before)
            std::abort();
    }
    clear_receive_timeout(&c);
    mem_free(b);
}

static void
fuzz_listing(int piece, const std::uint8_t *bytes, int size)
{
    cache_entry_rec *e;
    if (cache_get_or_create(as_bytes("ftp://fuzz.test/dir/"), &e))
        return;
    static unsigned char buffer[FTP_BUFFER_SIZE];
    int held = 0, column = 0, at = 0;
    std::int64_t pos = 0;
    bool failed = false;
    while (!failed && at < size) {
        int n = size - at;
        if (n > piece)
            n = piece;
        if (n > FTP_BUFFER_SIZE - held)
            n = FTP_BUFFER_SIZE - held;
        std::memcpy(buffer + held, bytes + at, static_cast<std::size_t>(n));
        held += n;
        at += n;
        int used = ftp_listing_to_html(e, &pos, &column, buffer, held, false);
        if (used < 0) {
            failed = true;
            break;
        }
        if (used > held || (held == FTP_BUFFER_SIZE && used == 0))
            std::abort();
        held -= used;
        std::memmove(buffer, buffer + used, static_cast<std::size_t>(held));
    }
    if (!failed && held &&
        ftp_listing_to_html(e, &pos, &column, buffer, held, true) != held)
        std::abort();
    for (fragment *f : list_range<fragment>(&e->fragments))
        for (int i = 0; i < f->length; i++) {
            unsigned char ch = fragment_data(f)[i];
            if ((ch < 32 && ch != '\n') || ch > 126)
                std::abort();
        }
    cache_delete(e);
}

extern "C" int
LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    if (size < 1 || size > 200000)
        return 0;
    error_pause = false;
    long start = mem_total;
    int mode = bytes[0] % 3;
    int piece = 1 + (bytes[0] >> 2) * 257;
    fuzz_replies(mode, bytes + 1, static_cast<int>(size - 1));
    fuzz_listing(piece, bytes + 1, static_cast<int>(size - 1));
    if (mem_total != start)
        std::abort();
    return 0;
}
