// net/finger.cpp: the finger client.
#include "net/finger.h"

#include "net/cache.h"
#include "net/connect.h"
#include "net/sched.h"
#include "net/url.h"

#include <climits>
#include <cstring>

static void
finger_fail(connection *c, int state)
{
    set_connection_state(c, state);
    conn_abort(c);
}

// Ends the request; a whole answer is made final in the entry.
static void
finger_finish(connection *c)
{
    if (c->state == ST_OK && c->cache)
        cache_finish(c->cache, c->pos);
    conn_abort(c);
}

// Continuation of socket_read: stores what has come, until the server
// closes the connection.
static void
finger_got_data(connection *c, rx_buffer *b)
{
    set_receive_timeout(c);
    // The entry is made once: a requester may take it out of the cache
    // meanwhile, and a lookup would then give the rest an entry of its own.
    if (!c->cache && cache_get_or_create(c->url, &c->cache)) {
        finger_fail(c, ST_OUT_OF_MEMORY);
        return;
    }
    cache_entry_rec *e = c->cache;
    int n = b->length;
    if (n > 0) {
        int r = c->pos <= INT64_MAX - n
                    ? cache_add_data(e, c->pos, rx_data(b), n)
                    : -1;
        if (r < 0) {
            finger_fail(c, ST_OUT_OF_MEMORY);
            return;
        }
        // Progress earns the connection its tries back.
        if (r > 0)
            c->tries = 0;
        c->received += n;
        c->pos += n;
        kill_buffer_data(b, n);
    }
    if (b->close_mode == 2) {
        set_connection_state(c, ST_OK);
        finger_finish(c);
        return;
    }
    socket_read(c, c->ctrl_sock, b, finger_got_data);
    set_connection_state(c, ST_TRANSFERRING);
}

// Continuation of socket_write: the query is out, the answer is read up
// to the server's close.
static void
finger_query_sent(connection *c)
{
    set_receive_timeout(c);
    rx_buffer *b = rx_buffer_new(c);
    if (!b)
        return;
    b->close_mode = 1;
    socket_read(c, c->ctrl_sock, b, finger_got_data);
}

// Continuation of connect_to_host: sends the query line.
static void
finger_send_query(connection *c)
{
    const unsigned char *user;
    int user_len;
    if (url_split(c->url, nullptr, &user, &user_len)) {
        finger_fail(c, ST_INTERNAL);
        return;
    }
    // A line break in the user part would end the query early and send
    // the server a second line.
    for (int i = 0; i < user_len; i++)
        if (user[i] == '\r' || user[i] == '\n') {
            finger_fail(c, ST_BAD_URL);
            return;
        }
    int len;
    unsigned char *query = str_new(&len);
    if (!query) {
        finger_fail(c, ST_OUT_OF_MEMORY);
        return;
    }
    bool whole = str_add(&query, &len, "/W") &&
                 (!user || !user_len ||
                  (str_add(&query, &len, " ") &&
                   str_add_bytes(&query, &len, user, user_len))) &&
                 str_add(&query, &len, "\r\n");
    if (!whole) {
        mem_free(query);
        finger_fail(c, ST_OUT_OF_MEMORY);
        return;
    }
    int id = c->id;
    socket_write(c, c->ctrl_sock, query, len, finger_query_sent);
    mem_free(query);
    if (connection_alive(c, id))
        set_connection_state(c, ST_REQUEST_SENT);
}

void
finger_handler(connection *c)
{
    set_receive_timeout(c);
    int port = url_port(c->url);
    if (port < 0) {
        finger_fail(c, ST_INTERNAL);
        return;
    }
    c->pos = 0;
    connect_to_host(c, port, &c->ctrl_sock, finger_send_query);
}
