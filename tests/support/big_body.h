// tests/support/big_body.h: a server on 127.0.0.1 that answers with a
// generated body of any size (gigabytes), and a checker of such a body.
//
// The body's byte at offset i is a fixed function of i, repeating with a
// period that is no power of two, so that bytes lost, doubled or put in
// the wrong place anywhere in the body are seen. The server writes the
// body in large pieces of one prepared block, so a body of a few
// gigabytes takes seconds over loopback.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

// How the server frames the body: with a Content-Length, up to its close,
// or as one chunk (its size in hexadecimal) and the last chunk.
enum class big_framing { length, close, chunked };

class big_body_server {
  public:
    big_body_server(std::int64_t size, big_framing framing);
    ~big_body_server();
    big_body_server(const big_body_server &) = delete;
    big_body_server &operator=(const big_body_server &) = delete;

    // "http://127.0.0.1:PORT"; the server serves any path.
    std::string base() const;
    // Requests answered so far.
    int requests() const { return requests_; }

  private:
    void serve();
    bool serve_one(int fd);

    std::int64_t size_;
    big_framing framing_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// Takes the bytes of a body in order and compares them with the generated
// body.
struct big_body_check {
    std::int64_t count = 0;      // Bytes taken.
    std::int64_t first_bad = -1; // Offset of the first wrong byte, or -1.
    void take(const unsigned char *p, std::size_t n);
};
