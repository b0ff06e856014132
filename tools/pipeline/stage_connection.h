// A client's TCP connection to one stage server, speaking frames.
#pragma once

#include "frame.h"
#include "net.h"

#include <cstdint>
#include <string>

class StageConnection {
public:
    StageConnection() = default;
    ~StageConnection() { close(); }
    StageConnection(const StageConnection &) = delete;
    StageConnection & operator=(const StageConnection &) = delete;

    // Connects to a host name, an IPv4 or an IPv6 address. Connecting,
    // receives and sends give up after io_timeout_ms (0: wait for ever): a
    // stage that does not take the connection or stops reading is a dropped
    // connection, as one that stops answering.
    // A wait for the stage's answer spins on the socket for up to spin_us
    // (at most io_timeout_ms) before it blocks (net_spin_readable; 0: it
    // blocks at once).
    bool open(const std::string & host, std::uint16_t port, int io_timeout_ms, int spin_us = 0);
    void close();
    bool is_open() const { return sock_ != kInvalidSocket; }

    // A send never waits on a stage that writes back while it reads (several
    // requests in flight): while the send buffer is full, what the stage sent
    // is taken in, to be read as frames later, so neither side blocks the other.
    bool send(const Frame & f);
    bool send_bytes(const std::string & bytes);
    // A frame, or closed / failed / timed_out; a broken stream closes the
    // connection.
    ReadStatus receive(Frame * out);

    Socket socket() const { return sock_; }
    // Bytes the connection holds in memory from what sends took in.
    std::size_t held_bytes() const { return taken_in_.size(); }

private:
    Socket sock_ = kInvalidSocket;
    int io_timeout_ms_ = 0;
    int spin_us_ = 0;
    std::string taken_in_;      // bytes read while a send waited, not yet read as frames
    std::size_t taken_read_ = 0; // how many of them receive() has used
};
