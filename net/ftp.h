// net/ftp.h: the FTP client.
//
// A file is fetched in image mode into the connection's cache entry,
// resumed with REST when the entry already holds its beginning; a
// directory (a path that is empty or ends in "/") is listed and the
// listing is turned into an HTML page with one link per entry.
//
// In active mode the client listens on a data socket of its own and names
// it to the server with PORT (EPRT over IPv6); every command of a request,
// the login included, is sent in one block right after connecting, and the
// replies are read in order. In passive mode (the default, as most servers
// and every NAT need) the block ends with EPSV; PASV follows when that is
// refused, and active mode when both are. The data connection goes to the
// port offered on the control connection's peer, never to an address a
// reply names. The commands that fetch the document follow once it is up.
// A .gz file that holds gzip data is stored decoded. When the transfer has
// ended well the control connection waits on the idle list for ten minutes, so
// the next request to the same server and login sends its commands without
// logging in again.
//
// A retrieval that the server refuses with 550 ends as a redirect to the
// same URL with "/": that is how a directory named without its slash
// becomes its listing.
//
// What a server sends is hostile input: replies are bounded in size, and
// every byte of a listing that is not plainly harmless reaches the page as
// a numeric character reference.
//
// Main thread only.
#pragma once

#include "core/zemta.h"

struct cache_entry_rec;
struct connection;
struct rx_buffer;

// The protocol table's handler of "ftp" URLs.
void ftp_handler(connection *c);

// Reads one reply from the start of the control buffer b: its code (100 to
// 999), 0 when it has not all come yet, -1 when it is malformed or will not
// end. Mode 0 skips preliminary replies (1xx) and removes the reply it
// returns; mode 1 returns preliminary replies too and removes them; mode 2
// returns the code and leaves the reply in the buffer. Arms c's receive
// time-out.
int ftp_response(connection *c, rx_buffer *b, int mode);

// Appends `text` to the growable string (*s, *len), letters, digits,
// space, "-", ".", ":", ";" and "_" as they are and every other byte as
// "&#N;" with its decimal value.
void html_escape_ftp(unsigned char **s, int *len, const unsigned char *text,
                     int count);

// Listing data held in the connection's record before it is converted.
inline constexpr int FTP_BUFFER_SIZE = 16384;

// Converts the listing lines at the start of data (length bytes) into
// lines of the HTML page, stored in e at *pos (which advances). A last line
// without its line feed waits for more data unless `last` is set or the
// data fills the whole buffer (FTP_BUFFER_SIZE). *name_column is the
// column at which file names start, learnt from the lines (0 while
// unknown). *fresh, when given, is set to 1 when bytes were stored that
// the entry did not hold. Returns the bytes consumed, or -1 when memory
// ran out.
int ftp_listing_to_html(cache_entry_rec *e, std::int64_t *pos, int *name_column,
                        const unsigned char *data, int length, bool last,
                        int *fresh = nullptr);
