// net/file.h: local files and directory listings.
//
// The connection handler of "file" URLs. It does all its work in one call:
// it reads a regular file to its end, a piece at a time straight into the
// connection's cache entry (the file is held there once, and nowhere
// else), or builds an HTML listing of a directory and stores it there; it
// announces the final state and ends the connection before it returns.
// A file that cannot be read to its end leaves the entry empty and
// incomplete, never part of the file as the whole. A directory named
// without a trailing separator gets a redirect to the name with "/"
// instead, so relative links in its listing resolve inside it.
#pragma once

#include "core/zemta.h"

struct connection;

void file_handler(connection *c);

// The local path of a file URL: its bytes after "file://" up to the end or
// the POST data, unchanged. A new string, or nullptr when memory ran out.
[[nodiscard]] unsigned char *url_local_path(const unsigned char *url);
