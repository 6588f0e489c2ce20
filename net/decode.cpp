// net/decode.cpp: gzip and deflate decoding through zlib.
#include "net/decode.h"

#include <cstring>
#include <strings.h>
#include <zlib.h>

// Decoded bytes are handed out in pieces of at most this size.
inline constexpr int DECODE_PIECE = 16384;

struct content_decoder {
    z_stream z;
    int coding;
    bool started; // inflateInit2 has run.
    bool ended;   // The stream (or the last gzip member) has ended.
    bool trailer; // What follows the end is no gzip member: ignored.
    // Two bytes held until they tell what comes: whether a deflate body
    // starts with a zlib header, whether another gzip member follows one
    // that ended.
    unsigned char head[2];
    int head_len;
    unsigned char piece[DECODE_PIECE];
};

static_assert(std::is_trivially_copyable_v<content_decoder>);

int
content_coding(const unsigned char *value)
{
    if (!value)
        return CODING_NONE;
    const unsigned char *p = value;
    while (*p == ' ' || *p == '\t')
        p++;
    std::size_t n = std::strlen(as_chars(p));
    while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\t'))
        n--;
    auto is = [&](const char *name) {
        return std::strlen(name) == n && !strncasecmp(as_chars(p), name, n);
    };
    if (n == 0 || is("identity"))
        return CODING_NONE;
    if (is("gzip") || is("x-gzip"))
        return CODING_GZIP;
    if (is("deflate"))
        return CODING_DEFLATE;
    return CODING_UNKNOWN;
}

static voidpf
zlib_alloc(voidpf, uInt items, uInt size)
{
    return mem_alloc(static_cast<std::size_t>(items) * size);
}

static void
zlib_free(voidpf, voidpf p)
{
    mem_free(p);
}

content_decoder *
decoder_new(int coding)
{
    if (coding != CODING_GZIP && coding != CODING_DEFLATE)
        internal_error("decoder_new: bad coding %d", coding);
    auto *d = mem_calloc<content_decoder>();
    if (!d)
        return nullptr;
    d->coding = coding;
    d->z.zalloc = zlib_alloc;
    d->z.zfree = zlib_free;
    d->z.opaque = nullptr;
    return d;
}

void
decoder_free(content_decoder *d)
{
    if (!d)
        return;
    if (d->started)
        inflateEnd(&d->z);
    mem_free(d);
}

bool
looks_like_gzip(const unsigned char *p, int n)
{
    return n >= 2 && p[0] == 0x1f && p[1] == 0x8b;
}

// A zlib header: compression method 8, a window zlib can take, and the
// check bits that make the pair a multiple of 31.
static bool
is_zlib_header(const unsigned char *h)
{
    return (h[0] & 0x0f) == 8 && (h[0] >> 4) <= 7 &&
           (h[0] * 256 + h[1]) % 31 == 0;
}

static int
start(content_decoder *d, int window_bits)
{
    int r = inflateInit2(&d->z, window_bits);
    if (r == Z_MEM_ERROR)
        return DECODE_NOMEM;
    if (r != Z_OK)
        return DECODE_BAD;
    d->started = true;
    return DECODE_MORE;
}

static int feed(content_decoder *d, const unsigned char *p, int n,
                decoded_fn out, void *data);

// Inflates the n bytes at p, handing the output to `out`.
static int
inflate_bytes(content_decoder *d, const unsigned char *p, int n, decoded_fn out,
              void *data)
{
    d->z.next_in = const_cast<Bytef *>(p);
    d->z.avail_in = static_cast<uInt>(n);
    for (;;) {
        d->z.next_out = d->piece;
        d->z.avail_out = DECODE_PIECE;
        int r = inflate(&d->z, Z_NO_FLUSH);
        int produced = DECODE_PIECE - static_cast<int>(d->z.avail_out);
        if (produced && !out(data, d->piece, produced))
            return DECODE_NOMEM;
        if (r == Z_STREAM_END) {
            d->ended = true;
            // What follows may be another gzip member.
            int rest = static_cast<int>(d->z.avail_in);
            return rest ? feed(d, d->z.next_in, rest, out, data) : DECODE_END;
        }
        if (r == Z_MEM_ERROR)
            return DECODE_NOMEM;
        if (r == Z_BUF_ERROR)
            return DECODE_MORE; // All input used; nothing more to give.
        if (r != Z_OK)
            return DECODE_BAD;
        if (d->z.avail_in == 0 && d->z.avail_out != 0)
            return DECODE_MORE;
    }
}

// Takes up to two bytes into `head`; true once it holds two.
static bool
fill_head(content_decoder *d, const unsigned char **p, int *n)
{
    while (d->head_len < 2 && *n > 0) {
        d->head[d->head_len++] = *(*p)++;
        (*n)--;
    }
    return d->head_len == 2;
}

// Feeds the two bytes in `head` and then the n at p.
static int
inflate_head_and(content_decoder *d, const unsigned char *p, int n,
                 decoded_fn out, void *data)
{
    d->head_len = 0;
    unsigned char head[2] = {d->head[0], d->head[1]};
    int r = inflate_bytes(d, head, 2, out, data);
    if (r != DECODE_MORE || n == 0)
        return r;
    return inflate_bytes(d, p, n, out, data);
}

static int
feed(content_decoder *d, const unsigned char *p, int n, decoded_fn out,
     void *data)
{
    if (d->ended) {
        if (d->coding != CODING_GZIP || d->trailer)
            return DECODE_END;
        if (!fill_head(d, &p, &n))
            return DECODE_END;
        if (!looks_like_gzip(d->head, 2)) {
            d->trailer = true;
            return DECODE_END;
        }
        if (inflateReset(&d->z) != Z_OK)
            return DECODE_BAD;
        d->ended = false;
        return inflate_head_and(d, p, n, out, data);
    }
    if (d->started)
        return inflate_bytes(d, p, n, out, data);
    if (d->coding == CODING_GZIP) {
        int r = start(d, 16 + MAX_WBITS);
        return r ? r : inflate_bytes(d, p, n, out, data);
    }
    // Deflate: the first two bytes decide between a zlib stream and bare
    // deflate data, and go through first.
    if (!fill_head(d, &p, &n))
        return DECODE_MORE;
    int r = start(d, is_zlib_header(d->head) ? MAX_WBITS : -MAX_WBITS);
    return r ? r : inflate_head_and(d, p, n, out, data);
}

int
decoder_feed(content_decoder *d, const unsigned char *p, int n, decoded_fn out,
             void *data)
{
    if (n <= 0)
        return d->ended ? DECODE_END : DECODE_MORE;
    return feed(d, p, n, out, data);
}

bool
decoder_finished(const content_decoder *d)
{
    return d->ended;
}
