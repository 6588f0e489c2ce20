// net/http_read.cpp: the end of a response header, its status line, the
// framing of the body and the body reader.
#include "net/http_read.h"

#include "net/header.h"

#include <climits>
#include <cstring>
#include <strings.h>

static bool
is_digit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

int
http_header_end(const unsigned char *p, int len, int *scanned)
{
    // A byte is looked at again only when what decides about it had not
    // come yet; *scanned is then that byte.
    for (int i = *scanned; i < len; i++) {
        if (p[i] == 0)
            return -1;
        if (p[i] == '\r') {
            if (i + 1 >= len) {
                *scanned = i;
                return 0;
            }
            if (p[i + 1] != '\n')
                return -1;
            continue;
        }
        if (p[i] != '\n')
            continue;
        if (i + 1 >= len) {
            *scanned = i;
            return 0;
        }
        if (p[i + 1] == '\n')
            return i + 2 > HTTP_MAX_HEADER_SIZE ? -1 : i + 2;
        if (p[i + 1] == '\r') {
            if (i + 2 >= len) {
                *scanned = i;
                return 0;
            }
            if (p[i + 2] != '\n')
                return -1;
            return i + 3 > HTTP_MAX_HEADER_SIZE ? -1 : i + 3;
        }
    }
    *scanned = len;
    return len > HTTP_MAX_HEADER_SIZE ? -1 : 0;
}

int
http_status_code(const unsigned char *p, int *version)
{
    while (*p == ' ')
        p++;
    if (!starts_with_nocase(p, "HTTP"))
        return -1;
    p += 4;
    *version = 0;
    if (p[0] == '/' && is_digit(p[1]) && p[2] == '.' && is_digit(p[3]) &&
        p[4] <= 32)
        *version = (p[1] - '0') * 10 + (p[3] - '0');
    while (*p > 32)
        p++;
    if (*p != ' ')
        return -1;
    p++;
    if (p[0] < '1' || p[0] > '9' || !is_digit(p[1]) || !is_digit(p[2]))
        return -1;
    return (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
}

bool
http_server_closes(const unsigned char *head, int version)
{
    unsigned char *v = header_value(head, "Connection");
    if (!v)
        v = header_value(head, "Proxy-Connection");
    if (!v)
        return version <= 10;
    bool close = !strcasecmp(as_chars(v), "close");
    mem_free(v);
    return close;
}

std::int64_t
http_range_start(const unsigned char *head, std::int64_t none)
{
    unsigned char *v = header_value(head, "Content-Range");
    if (!v)
        return none;
    std::int64_t start = none;
    if (std::strlen(as_chars(v)) > 6 && starts_with_nocase(v, "bytes") &&
        is_digit(v[6])) {
        start = 0;
        for (const unsigned char *p = v + 6; is_digit(*p); p++) {
            if (start > (HTTP_MAX_BODY_OFFSET - 9) / 10) {
                start = -1;
                break;
            }
            start = start * 10 + (*p - '0');
        }
    }
    mem_free(v);
    return start;
}

// A decimal number that is the whole of s; -1 when it is not one, and
// HTTP_MAX_BODY_OFFSET + 1 when it is larger than that.
static std::int64_t
whole_decimal(const unsigned char *s)
{
    if (!*s)
        return -1;
    std::int64_t v = 0;
    for (; *s; s++) {
        if (!is_digit(*s))
            return -1;
        if (v > (HTTP_MAX_BODY_OFFSET - 9) / 10)
            return HTTP_MAX_BODY_OFFSET + 1;
        v = v * 10 + (*s - '0');
    }
    return v;
}

int
http_read_framing(const unsigned char *head, int version, std::int64_t pos,
                  bool close, http_framing *f)
{
    f->close = close;
    f->length = -1;
    f->expected_length = -1;
    if (unsigned char *v = header_value(head, "Content-Length")) {
        std::int64_t n = whole_decimal(v);
        mem_free(v);
        if (n > HTTP_MAX_BODY_OFFSET - pos)
            return -1;
        if (n >= 0) {
            f->expected_length = n + pos;
            if (!f->close)
                f->length = n;
        }
    }
    if (unsigned char *v = header_value(head, "Transfer-Encoding")) {
        if (!strcasecmp(as_chars(v), "chunked"))
            f->length = -2;
        mem_free(v);
    }
    if (!f->close && f->length == -1)
        f->close = 1;
    f->close_ends_body = f->length == -1 || (version <= 10 && f->close);
    return 0;
}

http_body_reader
http_body_start(const http_framing *f)
{
    return {.length = f->length, .chunk_remaining = -1, .scanned = 0};
}

// The length of the line at the start of the n bytes at p including its
// LF; 0 when it has not ended yet, -1 when it holds a control byte (a CR
// is allowed before the LF only) or will not end. *scanned as for
// http_header_end.
static int
take_line(const unsigned char *p, int n, int *scanned)
{
    for (int i = *scanned; i < n; i++) {
        // However the line arrives, it is too long once it passes the
        // limit: a line that came whole is not treated better.
        if (i >= HTTP_MAX_LINE_SIZE)
            return -1;
        if (p[i] == '\n')
            return i + 1;
        if (p[i] == '\r') {
            if (i + 1 == n) {
                *scanned = i;
                return 0;
            }
            return p[i + 1] == '\n' ? i + 2 : -1;
        }
        if (p[i] < 32)
            return -1;
    }
    *scanned = n;
    return 0;
}

// The chunks of a chunked body: the step as http_body_step.
static int
chunk_step(http_body_reader *r, const unsigned char *p, int n, int *skip,
           int *data)
{
    for (;;) {
        const unsigned char *at = p + *skip;
        int left = n - *skip;
        if (r->chunk_remaining == -2 || r->chunk_remaining == -1) {
            int line = take_line(at, left, &r->scanned);
            if (line <= 0)
                return line < 0 ? HTTP_BODY_BAD : HTTP_BODY_MORE;
            r->scanned = 0;
            *skip += line;
            if (r->chunk_remaining == -2) {
                // A trailer line is skipped; the empty line ends the body.
                if (line <= 2)
                    return HTTP_BODY_END;
                continue;
            }
            std::int64_t size = 0;
            int digits = 0;
            for (; hex_digit(at[digits]) >= 0; digits++) {
                size = size * 16 + hex_digit(at[digits]);
                if (size > HTTP_MAX_BODY_OFFSET)
                    return HTTP_BODY_BAD;
            }
            if (!digits)
                return HTTP_BODY_BAD;
            r->chunk_remaining = size ? size : -2;
        } else if (r->chunk_remaining > 0) {
            int take = left < r->chunk_remaining
                           ? left
                           : static_cast<int>(r->chunk_remaining);
            if (take == 0)
                return HTTP_BODY_MORE;
            r->chunk_remaining -= take;
            *data = take;
            return HTTP_BODY_DATA;
        } else {
            // The line end after a chunk's data.
            if (left == 0 || (at[0] == '\r' && left < 2))
                return HTTP_BODY_MORE;
            int end = at[0] == '\n'                    ? 1
                      : at[0] == '\r' && at[1] == '\n' ? 2
                                                       : 0;
            if (!end)
                return HTTP_BODY_BAD;
            *skip += end;
            r->chunk_remaining = -1;
        }
    }
}

int
http_body_step(http_body_reader *r, const unsigned char *p, int n, int *skip,
               int *data)
{
    *skip = 0;
    *data = 0;
    if (r->length == -2)
        return chunk_step(r, p, n, skip, data);
    if (r->length == -1) {
        *data = n;
        return n ? HTTP_BODY_DATA : HTTP_BODY_MORE;
    }
    int take = n < r->length ? n : static_cast<int>(r->length);
    r->length -= take;
    *data = take;
    if (r->length == 0)
        return HTTP_BODY_END;
    return take ? HTTP_BODY_DATA : HTTP_BODY_MORE;
}
