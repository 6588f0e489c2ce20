// The transport on its own: the FTP listening socket, the receive buffer,
// and a connect that hangs until the receive time-out moves on to the next
// address.
#include "net/connect.h"

#include "config/default.h"
#include "net/dns.h"
#include "net/sched.h"
#include "support/net_harness.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using connect_test = net_test;

// The control socket is connected to the test server over loopback, so its own end has a loopback
// address as well. The data socket has to take over that address but get a port of its own, and
// the test then connects to the address reported in out.
TEST_F(connect_test, data_listen_socket_takes_the_control_sockets_address)
{
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        if (ipv6 && !ipv6_loopback_available()) {
            std::printf("no ::1 on this machine: IPv6 case skipped\n");
            continue;
        }
        test_server server({}, nullptr, ipv6);
        int family = ipv6 ? AF_INET6 : AF_INET;
        int ctrl = socket(family, SOCK_STREAM, 0);
        sockaddr_storage ss = {};
        socklen_t len;
        if (ipv6) {
            auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
            sin6->sin6_family = AF_INET6;
            sin6->sin6_port = htons(static_cast<std::uint16_t>(server.port()));
            sin6->sin6_addr = in6addr_loopback;
            len = sizeof *sin6;
        } else {
            auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
            sin->sin_family = AF_INET;
            sin->sin_port = htons(static_cast<std::uint16_t>(server.port()));
            sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *sin;
        }
        // The connect has to come before get_data_listen_socket: an unconnected, unbound socket
        // has no specific local address that could be taken over.
        ASSERT_EQ(connect(ctrl, reinterpret_cast<sockaddr *>(&ss), len), 0);

        connection c = {};
        // Zeroing the connection leaves 0 here, which is a valid descriptor, so "no socket" has to
        // be set as -1.
        c.data_sock = -1;
        sockaddr_storage out = {};
        ASSERT_EQ(get_data_listen_socket(&c, ctrl, &c.data_sock, &out), 0);
        ASSERT_GE(c.data_sock, 0);
        // This must stop the test on a mismatch, because the casts below read out according to the
        // family.
        ASSERT_EQ(out.ss_family, family);
        int port;
        if (ipv6) {
            auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&out);
            EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr));
            port = ntohs(sin6->sin6_port);
        } else {
            auto *sin = reinterpret_cast<sockaddr_in *>(&out);
            EXPECT_EQ(ntohl(sin->sin_addr.s_addr), INADDR_LOOPBACK);
            port = ntohs(sin->sin_port);
        }
        EXPECT_NE(port, 0);
        // It listens: a client gets in.
        int client = socket(family, SOCK_STREAM, 0);
        // The kernel completes the connect from the listen queue, so no accept is needed. The
        // length still fits because out has the same family as ss.
        EXPECT_EQ(connect(client, reinterpret_cast<sockaddr *>(&out), len), 0);
        close(client);
        socket_close(&c.data_sock);
        EXPECT_EQ(c.data_sock, -1);
        close(ctrl);
    }
}

TEST_F(connect_test, kill_buffer_data_moves_the_rest_to_the_front)
{
    connection c = {};
    rx_buffer *b = rx_buffer_new(&c);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->capacity, RX_STEP);
    std::memcpy(rx_data(b), "abcdef", 6);
    b->length = 6;
    // Dropping 2 of "abcdef" leaves "cdef" with length 4, and dropping those 4 leaves an empty
    // buffer rather than an error.
    kill_buffer_data(b, 2);
    EXPECT_EQ(b->length, 4);
    EXPECT_EQ(std::string(as_chars(rx_data(b)), 4), "cdef");
    kill_buffer_data(b, 4);
    EXPECT_EQ(b->length, 0);
    // Death tests run in a child process, so b is still intact here and has to be freed. On an
    // empty buffer even a count of 0 is fatal.
    EXPECT_DEATH(kill_buffer_data(b, 1), "INTERNAL ERROR");
    EXPECT_DEATH(kill_buffer_data(b, 0), "INTERNAL ERROR");
    mem_free(b);
}

namespace {

// Kept in network byte order. The resolver hook is a plain function that can capture nothing, so
// the test passes the address through this variable and sets it before installing the hook.
std::uint32_t blackhole_address;

// "hang.test": an address whose connects never complete, then the test
// server's.
int
hang_then_loopback(const char *name, lookup_address *out, int max)
{
    // Any other name, or room for fewer than two addresses, gets no answer at all.
    if (std::strcmp(name, "hang.test") || max < 2)
        return 0;
    out[0] = {};
    out[0].family = AF_INET;
    out[0].address = blackhole_address;
    // The copy carries the family over. The order matters: the hanging address must be tried
    // first.
    out[1] = out[0];
    out[1].address = htonl(INADDR_LOOPBACK);
    return 2;
}

// A listener on 127.0.0.2:port that never accepts, with its queue filled
// by connects of its own, so that the next connect to it waits.
struct blackhole {
    int listener = -1;
    std::vector<int> fillers;
    bool ok = false;

    explicit blackhole(int port)
    {
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(port));
        sa.sin_addr.s_addr = htonl(0x7f000002);
        listener = socket(AF_INET, SOCK_STREAM, 0);
        // On failure ok stays false, and the test stops at its assertion instead of running
        // without a hanging address.
        if (bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa) ||
            listen(listener, 0))
            return;
        // A backlog of 0 may still admit some connects, so more are added until one stays pending,
        // 16 at most.
        for (int i = 0; i < 16 && !ok; i++) {
            int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            fillers.push_back(f);
            connect(f, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
            pollfd p = {f, POLLOUT, 0};
            // A socket turns writable once its connect succeeds or fails, so only a poll that
            // times out after 200 ms, returning 0, shows a connect that is still waiting. The
            // non-blocking socket keeps connect itself from hanging here.
            ok = poll(&p, 1, 200) == 0;
        }
    }
    ~blackhole()
    {
        // The fillers stay open for the object's whole life, since they are what keeps the queue
        // full.
        for (int f : fillers)
            close(f);
        close(listener);
    }
};

} // namespace

TEST_F(connect_test, receive_timeout_while_connecting_tries_the_next_address)
{
    test_server server({{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}}});
    // It uses the server's port number because the URL has just one port, which has to serve for
    // both addresses.
    blackhole hole(server.port());
    ASSERT_TRUE(hole.ok) << "could not make a connect that hangs";
    blackhole_address = htonl(0x7f000002);
    dns_resolver_test_hook(hang_then_loopback);
    receive_timeout = 1;
    retries = 1;
    fetch_probe *p = nullptr;
    run([&] {
        p = &fetch("http://hang.test:" + std::to_string(server.port()) + "/");
    });
    EXPECT_EQ(p->stat.state, ST_OK);
    // The fetch succeeds, yet the earlier time-out is still recorded, which shows that the first
    // address was really tried. The single request shows that the server was asked only once.
    EXPECT_EQ(p->stat.last_error, ST_RECEIVE_TIMEOUT);
    EXPECT_EQ(server.requests().size(), 1u);
}
