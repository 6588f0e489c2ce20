// tests/support/big_body.cpp: the generated-body server and its checker.
#include "support/big_body.h"

#include "support/net_harness.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// The period of the body: a mebibyte and a few bytes, so that pieces of
// any power-of-two size fall at shifting places in it.
constexpr std::size_t PERIOD = (1 << 20) + 7;

// Sends and checks bodies built by repeating one prepared pseudo-random block, so both sides find
// the byte for offset i at i % PERIOD. A single thread takes one connection at a time, reads a
// request header, sends one answer and closes. Waits last at most 100 ms before stop_ is looked at
// again, which lets the destructor end the thread even in the middle of a huge body. The checker
// keeps a running offset instead of the bytes, so pieces must reach it in body order but may be
// cut anywhere.
const std::vector<unsigned char> &
block()
{
    static const std::vector<unsigned char> b = [] {
        std::vector<unsigned char> v(PERIOD);
        // The state must start nonzero: shifts and xors would keep a zero state at zero, making
        // every byte alike.
        std::uint32_t x = 2463534242u;
        for (auto &c : v) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<unsigned char>(x >> 24);
        }
        return v;
    }();
    return b;
}

// Waits until fd can take more, or the server is stopping.
bool
wait_writable(int fd, const std::atomic<bool> &stop)
{
    while (!stop) {
        pollfd p = {fd, POLLOUT, 0};
        int r = poll(&p, 1, 100);
        if (r > 0)
            return !(p.revents & (POLLERR | POLLHUP | POLLNVAL));
        if (r < 0 && errno != EINTR)
            return false;
    }
    return false;
}

bool
send_bytes(int fd, const unsigned char *p, std::size_t n,
           const std::atomic<bool> &stop)
{
    while (n > 0) {
        if (!wait_writable(fd, stop))
            return false;
        // MSG_DONTWAIT matters because poll() promises room for some bytes, not for all n; a
        // blocking send could sit here without seeing stop. MSG_NOSIGNAL turns a vanished client
        // into an error return instead of a SIGPIPE that would end the process.
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool
send_text(int fd, const std::string &s, const std::atomic<bool> &stop)
{
    return send_bytes(fd, reinterpret_cast<const unsigned char *>(s.data()),
                      s.size(), stop);
}

} // namespace

big_body_server::big_body_server(std::int64_t size, big_framing framing)
    : size_(size), framing_(framing)
{
    block();
    listen_fd_ = listen_on_loopback(&port_);
    if (listen_fd_ >= 0)
        thread_ = std::thread([this] { serve(); });
}

big_body_server::~big_body_server()
{
    // The flag goes first, or join() would wait forever; the listening socket is closed last
    // because the thread polls it until it ends.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listen_fd_ >= 0)
        close(listen_fd_);
}

std::string
big_body_server::base() const
{
    return "http://127.0.0.1:" + std::to_string(port_);
}

void
big_body_server::serve()
{
    while (!stop_) {
        pollfd p = {listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0)
            continue;
        serve_one(fd);
        close(fd);
    }
}

// Reads the request's header and sends the answer; false when the client
// went away first.
bool
big_body_server::serve_one(int fd)
{
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
        if (stop_)
            return false;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        request.append(buf, static_cast<std::size_t>(n));
    }
    // Counted before anything is sent, so an answer the client abandons halfway counts too.
    requests_++;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: "
                       "application/octet-stream\r\n";
    if (framing_ == big_framing::length)
        head += "Content-Length: " + std::to_string(size_) + "\r\n";
    else if (framing_ == big_framing::chunked)
        head += "Transfer-Encoding: chunked\r\n";
    else
        head += "Connection: close\r\n";
    head += "\r\n";
    if (framing_ == big_framing::chunked) {
        char line[32];
        std::snprintf(line, sizeof line, "%llx\r\n",
                      static_cast<unsigned long long>(size_));
        head += line;
    }
    if (!send_text(fd, head, stop_))
        return false;
    const auto &b = block();
    for (std::int64_t sent = 0; sent < size_;) {
        std::size_t at = static_cast<std::size_t>(sent) % PERIOD;
        // Stops at the block's end or the body's, whichever is nearer: a size of 1500000 goes out
        // as 1048583 bytes, then 451417 from the block's start.
        std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(
            static_cast<std::int64_t>(PERIOD - at), size_ - sent));
        if (!send_bytes(fd, b.data() + at, n, stop_))
            return false;
        sent += static_cast<std::int64_t>(n);
    }
    if (framing_ == big_framing::chunked &&
        !send_text(fd, "\r\n0\r\n\r\n", stop_))
        return false;
    return true;
}

void
big_body_check::take(const unsigned char *p, std::size_t n)
{
    const auto &b = block();
    while (n > 0) {
        std::size_t at = static_cast<std::size_t>(count) % PERIOD;
        // Splits the piece where the block wraps: with count 1048580 and n 10, three bytes are
        // compared at the block's end and seven at its start.
        std::size_t k = std::min(n, PERIOD - at);
        // Once a wrong byte is found the comparing stops, but count still grows, so the total
        // length stays usable.
        if (first_bad < 0 && std::memcmp(p, b.data() + at, k) != 0)
            for (std::size_t i = 0; i < k; i++)
                if (p[i] != b[at + i]) {
                    first_bad = count + static_cast<std::int64_t>(i);
                    break;
                }
        count += static_cast<std::int64_t>(k);
        p += k;
        n -= k;
    }
}
