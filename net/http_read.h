// net/http_read.h: reading an HTTP response: where its header ends, its
// status line, what the header says about the body, and the body itself
// (by length, chunked, or up to the server's close).
//
// Pure functions over bytes, so that the client (net/http.cpp), the tests
// and the fuzzer read responses in exactly the same way. The readers take
// what has arrived so far and remember how far they have looked: a
// response that comes a byte at a time costs no more than one that comes
// whole.
//
// Main thread only (header_value allocates).
#pragma once

#include "core/zemta.h"

#include <cstdint>

// A header, or a line of a chunked body, longer than this is not going to
// end: such a server is refused instead of filling memory.
inline constexpr int HTTP_MAX_HEADER_SIZE = 1048576;
inline constexpr int HTTP_MAX_LINE_SIZE = 65536;
// Lengths, chunk sizes and offsets beyond this make a response bad; it
// leaves room for any sum of them in 64 bits.
inline constexpr std::int64_t HTTP_MAX_BODY_OFFSET = INT64_MAX / 16;

// The length of the header at the start of the len bytes at p (up to and
// including its empty line), 0 when it has not all come yet, -1 when it is
// malformed (a NUL, a CR without LF) or longer than HTTP_MAX_HEADER_SIZE,
// however it arrives. *scanned, 0 for a new header, is
// where the last call stopped looking; a call with more bytes goes on
// from there.
int http_header_end(const unsigned char *p, int len, int *scanned);

// The status code of the line at p (text that a NUL ends), or -1 when it
// is not a status line; *version gets the version times ten (0 when the
// line names none).
int http_status_code(const unsigned char *p, int *version);

// Whether the server closes the connection after the response with this
// header text: a Connection (else Proxy-Connection) line saying "close",
// or neither line in an answer of HTTP/1.0 or older.
bool http_server_closes(const unsigned char *head, int version);

// The offset a "Content-Range" answer starts at, `none` when the header
// has none; -1 when it makes no sense.
std::int64_t http_range_start(const unsigned char *head, std::int64_t none);

// How a response's body is delimited. Lengths are 64-bit: bodies of
// several gigabytes are common.
struct http_framing {
    int close; // The server closes after this response.
    // Body bytes expected; -1 up to the close, -2 chunked.
    std::int64_t length;
    // Where the body ends in the entry (Content-Length plus the start), -1
    // when the header does not say.
    std::int64_t expected_length;
    // The server's close ends the body (rather than breaking it off).
    int close_ends_body;
};

// Reads the framing from the header of a response whose body starts at
// offset `pos`, for a server that closes afterwards when `close` is set.
// 0, or -1 when the Content-Length is beyond what the cache can count.
int http_read_framing(const unsigned char *head, int version, std::int64_t pos,
                      bool close, http_framing *f);

// The state of a body being read.
struct http_body_reader {
    std::int64_t length; // As http_framing: bytes still expected, -1, or -2.
    // Of a chunked body: bytes left in the current chunk; -1 a chunk-size
    // line is next, -2 the trailer, 0 the line end after a chunk's data.
    std::int64_t chunk_remaining;
    int scanned; // Bytes of the current line looked at already.
};

// A reader for the framing.
http_body_reader http_body_start(const http_framing *f);

enum : int {
    HTTP_BODY_BAD = -1, // Malformed: the response is bad.
    HTTP_BODY_MORE = 0, // More bytes are needed.
    HTTP_BODY_DATA = 1, // Body bytes follow.
    HTTP_BODY_END = 2,  // The body is complete.
};

// One step over the n bytes at p, which start where the last step's bytes
// ended: *skip bytes of framing (chunk lines) are used up, then *data
// bytes of the body follow at p + *skip; the caller consumes both. Call
// again after HTTP_BODY_DATA. A body delimited by the close never ends
// here; the caller checks the close against expected_length.
int http_body_step(http_body_reader *r, const unsigned char *p, int n,
                   int *skip, int *data);
