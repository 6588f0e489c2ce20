// fuzz/decode_fuzz.cpp: arbitrary bytes as a coded body, through the
// decoder the client stores bodies with.
//
// The first byte chooses the coding (gzip or deflate) and the size of the
// pieces the body "arrives" in (1 to 64 bytes, or all at once); the rest
// is the body. Decoding piece by piece must give the same bytes and the
// same ending as decoding it whole, the decoded bytes must fit what the
// output function was told, and mem_total must come back to where it
// started.
#include "fuzz/fuzz.h"
#include "net/decode.h"

#include <string>

namespace {

bool
collect(void *data, const unsigned char *bytes, int n)
{
    fuzz_check(n > 0);
    static_cast<std::string *>(data)->append(
        reinterpret_cast<const char *>(bytes), static_cast<std::size_t>(n));
    return true;
}

struct decoded {
    std::string out;
    int last = DECODE_MORE;
    bool finished = false;
};

decoded
decode(int coding, const unsigned char *p, int len, int piece)
{
    decoded d;
    content_decoder *dec = decoder_new(coding);
    fuzz_check(dec != nullptr);
    for (int at = 0; at < len; at += piece) {
        int n = piece < len - at ? piece : len - at;
        d.last = decoder_feed(dec, p + at, n, collect, &d.out);
        if (d.last < 0)
            break;
        // The output of a bomb is not worth following further.
        if (d.out.size() > 4u << 20)
            break;
    }
    d.finished = decoder_finished(dec);
    decoder_free(dec);
    return d;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    long start = mem_total;
    int coding = data[0] & 1 ? CODING_DEFLATE : CODING_GZIP;
    int piece = (data[0] >> 1) % 65;
    const unsigned char *p = data + 1;
    int len = static_cast<int>(size - 1);
    decoded whole = decode(coding, p, len, len ? len : 1);
    if (piece && whole.out.size() <= 4u << 20) {
        decoded pieces = decode(coding, p, len, piece);
        fuzz_check(pieces.finished == whole.finished);
        fuzz_check((pieces.last < 0) == (whole.last < 0));
        if (whole.last >= 0)
            fuzz_check(pieces.out == whole.out);
    }
    fuzz_check(mem_total == start);
    return 0;
}
