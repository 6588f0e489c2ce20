// net/decode.h: undoing the content codings a body may come in (gzip and
// deflate, through zlib).
//
// A decoder takes the bytes of a body as they arrive, in pieces of any
// size, and hands out what they decode to as it goes, so a protocol can
// store the document's own bytes in the cache while the transfer runs.
// The cache then never holds coded data: readers, the source view and
// -source see the document as it is.
//
// "deflate" is meant to be a zlib stream, but some servers send the bare
// deflate data; the decoder tells them apart by the first two bytes.
// A gzip body may be several members one after another (as concatenated
// .gz files are); bytes after the end of a deflate stream or after the
// last gzip member are ignored.
//
// zlib allocates through the program's allocator. A decoder belongs to the
// connection that made it (its `decoder`), which frees it when it closes.
// Main thread only.
#pragma once

#include "core/zemta.h"

enum : int {
    CODING_NONE = 0,    // Identity: the bytes are the document.
    CODING_GZIP = 1,    // "gzip" or "x-gzip".
    CODING_DEFLATE = 2, // "deflate".
    CODING_UNKNOWN = 3, // Anything else: not undone.
};

// The coding that a Content-Encoding value names (null: none).
int content_coding(const unsigned char *value);

// The Accept-Encoding line of a request, with its CR LF.
inline constexpr char ACCEPT_ENCODING_LINE[] =
    "Accept-Encoding: gzip, deflate\r\n";

struct content_decoder;

// A decoder for CODING_GZIP or CODING_DEFLATE; null when memory ran out.
[[nodiscard]] content_decoder *decoder_new(int coding);
void decoder_free(content_decoder *d);

// Receives decoded bytes; false stops the decoding (memory ran out where
// they were to go).
using decoded_fn = bool (*)(void *data, const unsigned char *bytes, int n);

enum : int {
    DECODE_MORE = 0,   // All taken; the coded data goes on.
    DECODE_END = 1,    // The coded data has ended.
    DECODE_BAD = -1,   // Not data of the coding: corrupt.
    DECODE_NOMEM = -2, // Memory ran out, in zlib or in `out`.
};

// Decodes the n bytes at p (the next piece of the body), calling `out`
// with every decoded piece. Bytes after the end are taken and ignored.
[[nodiscard]] int decoder_feed(content_decoder *d, const unsigned char *p,
                               int n, decoded_fn out, void *data);

// Whether the coded data has come to its proper end: a body that stops
// before it is cut off.
[[nodiscard]] bool decoder_finished(const content_decoder *d);

// Whether the n bytes at p begin like gzip data (its magic number), for
// files that are known as .gz only by their names.
[[nodiscard]] bool looks_like_gzip(const unsigned char *p, int n);
