// net/connect.h: the transport of the protocols: connecting, TLS, and
// sending and receiving through the event loop.
//
// connect_to_host looks the URL's host up, connects a non-blocking socket
// (IPv4 or IPv6, as the address is) to each address in turn until one
// answers, runs the TLS
// handshake when the connection wants TLS (ssl == SSL_WANTED), and then
// calls the continuation. socket_write sends one block and socket_read
// fills a growing buffer; both report through the connection's state and
// end a failed connection with conn_retry or conn_abort, after which the
// caller must touch nothing.
//
// While a connection connects it owns a connect_record (its connect_rec);
// while it sends or receives, the tx_buffer or rx_buffer is its `buffer`.
// Both go when the connection closes (connect_record_free, mem_free). A
// continuation gets the connection with connect_rec already cleared.
//
// Main thread only.
#pragma once

#include "core/zemta.h"

#include <netinet/in.h>
#include <sys/socket.h>

struct connection;
struct lookup_address;

using conn_step_fn = void (*)(connection *c);

// One connection's search for a server address that answers.
struct connect_record {
    lookup_address *addresses;
    int count;
    int tried; // Index of the last entry tried, -1 before the first.
    int port;  // Host byte order.
    sockaddr_storage sockaddr;
    int *socket_slot; // The connection's ctrl_sock or data_sock.
    conn_step_fn continuation;
};

// A block being sent; the bytes follow the record.
struct tx_buffer {
    int socket;
    int length;
    int position; // Bytes sent.
    conn_step_fn continuation;
};

struct rx_buffer;
using rx_step_fn = void (*)(connection *c, rx_buffer *b);

// Received bytes not yet consumed; the data follows the record. Before
// every read the block makes room for `read_size` more bytes. A read starts
// at RX_STEP bytes; each read that fills all it asked for doubles the next
// one, up to RX_MAX_READ, so a large transfer needs few system calls while
// a small answer costs no large block.
struct rx_buffer {
    int socket;
    int length; // Bytes held.
    // 0: the protocol knows where the data ends, so the peer closing is an
    // error; 1: the peer closing ends the data; 2: the peer has closed.
    int close_mode;
    rx_step_fn continuation;
    int capacity;  // Bytes of room for data.
    int read_size; // What the next read asks for.
};

inline constexpr int RX_STEP = 16384;
inline constexpr int RX_MAX_READ = 262144;

inline unsigned char *
rx_data(rx_buffer *b)
{
    return reinterpret_cast<unsigned char *>(b + 1);
}

// Resolves the host of c's URL, connects to `port` with the socket in
// *slot, and calls `continuation` once connected (and, when TLS is wanted,
// after the handshake).
void connect_to_host(connection *c, int port, int *slot,
                     conn_step_fn continuation);

// Runs the TLS handshake on the connected socket in *slot (a tunnel
// through a proxy), checking the certificate against the host of the URL
// behind the proxy, then calls the continuation. A failure ends in
// conn_retry.
void connect_tls(connection *c, int *slot, conn_step_fn continuation);

// The receive time-out hit a connection that is still connecting: gives up
// the address being tried and goes on with the next one.
void connect_next_address(connection *c);

// Frees c's connect_record with its address list (the lookup must have
// been cancelled first).
void connect_record_free(connection *c);

// For FTP's PORT and EPRT commands: a listening socket in *slot on the
// local address of `ctrl` (of its family), whose address and port go to
// *out. 0, or -2 when it failed and the connection has been retried.
int get_data_listen_socket(connection *c, int ctrl, int *slot,
                           sockaddr_storage *out);

// Connects a new non-blocking socket in *slot to `to` (an address of c's
// server, for FTP's passive data connection), then calls the continuation.
// A failure ends in conn_retry with the system's error.
void connect_to_address(connection *c, const sockaddr_storage *to, int *slot,
                        conn_step_fn continuation);

// Sends `length` bytes (copied) on sock, through c's TLS session when it
// has one, then calls the continuation.
void socket_write(connection *c, int sock, const unsigned char *bytes,
                  int length, conn_step_fn continuation);

// A buffer with room for RX_STEP bytes; null when memory ran out, and the
// connection has then been aborted.
[[nodiscard]] rx_buffer *rx_buffer_new(connection *c);

// Makes b c's buffer and calls the continuation once more bytes have come
// (or the peer has closed, when close_mode allows that).
void socket_read(connection *c, int sock, rx_buffer *b,
                 rx_step_fn continuation);

// Removes the first count bytes (1 to length).
void kill_buffer_data(rx_buffer *b, int count);

// Closes the socket in *slot, if any, and takes it out of the loop.
void socket_close(int *slot);
