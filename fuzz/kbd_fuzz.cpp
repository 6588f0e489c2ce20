// fuzz/kbd_fuzz.cpp: the console input decoder on arbitrary bytes.
//
// The first byte chooses UTF-8 or not, the piece size in which the rest
// arrives, and whether the escape timer runs out between pieces; the rest
// is decoded as the input side decodes it. Whatever the bytes, every step
// must consume what it claims to have consumed, the decoder must always
// make progress with a full buffer, and every event must be one a window
// can take: a known key with known modifiers, a mouse event on the screen.
#include "fuzz/fuzz.h"
#include "terminal/kbd.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

static bool
valid_key(int key)
{
    return (key >= 0 && key <= 255) ||
           (key >= KEY_ENTER && key <= KEY_PAGE_DOWN) ||
           (key >= KEY_F1 && key <= KEY_F12) ||
           (key >= KEY_UNICODE + 0xA0 && key <= KEY_UNICODE_LAST);
}

static void
check_event(const key_decoder *d, const key_result &r)
{
    if (r.what != DECODED_EVENT)
        return;
    const event_wire &ev = r.ev;
    if (ev.kind == EVENT_KEY) {
        if (!valid_key(ev.x) || (ev.y & ~(KEY_MOD_CTRL | KEY_MOD_ALT)))
            std::abort();
        return;
    }
    if (ev.kind != EVENT_MOUSE)
        std::abort();
    if (ev.x < 0 || ev.x >= d->columns || ev.y < 0 || ev.y >= d->rows)
        std::abort();
    int action = ev.b & MOUSE_ACTION_MASK;
    int button = ev.b & MOUSE_BUTTON_MASK;
    if (ev.b & ~(MOUSE_ACTION_MASK | MOUSE_BUTTON_MASK))
        std::abort();
    if (action == MOUSE_WHEEL ? button > 1 : button > MOUSE_RIGHT)
        std::abort();
}

// Drops r.used bytes from the front of the buffer after checking them.
static void
take(const key_decoder *d, const key_result &r, unsigned char *buf, int *len)
{
    if (r.used < 1 || r.used > *len)
        std::abort();
    check_event(d, r);
    *len -= r.used;
    std::memmove(buf, buf + r.used, static_cast<std::size_t>(*len));
}

static void
decode_buffered(key_decoder *d, unsigned char *buf, int *len)
{
    while (*len > 0) {
        key_result r = decode_key(d, buf, *len);
        if (!r.used) {
            if (*len < KEY_BUF_SIZE)
                return;
            std::abort(); // A full buffer must never wait.
        }
        take(d, r, buf, len);
    }
}

extern "C" int
LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    error_pause = false;
    long start = mem_total;
    unsigned char mode = data[0];
    std::size_t piece = (mode >> 1 & 15) + 1;
    bool timeouts = mode & 32;
    key_decoder d;
    decoder_init(&d, mode & 1, mode & 64 ? 1 : 80, mode & 128 ? 1 : 25);
    unsigned char buf[KEY_BUF_SIZE];
    int len = 0;
    for (std::size_t at = 1; at < size;) {
        // At least one byte fits: a full buffer is always decoded.
        for (std::size_t added = 0;
             at < size && len < KEY_BUF_SIZE && added < piece; added++)
            buf[len++] = data[at++];
        decode_buffered(&d, buf, &len);
        if (timeouts && len > 0) {
            take(&d, decode_key_timeout(&d, buf, len), buf, &len);
            decode_buffered(&d, buf, &len);
        }
    }
    while (len > 0) {
        take(&d, decode_key_timeout(&d, buf, len), buf, &len);
        decode_buffered(&d, buf, &len);
    }
    if (mem_total != start)
        std::abort();
    return 0;
}
