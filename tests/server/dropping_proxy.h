// A loopback TCP proxy between a client and one stage server that cuts the
// link at random byte counts, a bounded number of times, then passes
// everything through. It serves one connection at a time, as the server does.
// It may also hold what the server sends back for a while, so that the
// server's answers come late and in bursts.
#pragma once

#include "net.h"

#include <atomic>
#include <cstdint>
#include <thread>

class DroppingProxy {
public:
    // Cuts after a random 1..max_gap bytes (either direction), at most
    // max_drops times.
    // Each piece the server sends is held answer_delay_ms before it goes on.
    DroppingProxy(int upstream_port, std::uint32_t seed, int max_drops, int max_gap = 40000, int answer_delay_ms = 0);
    ~DroppingProxy();
    DroppingProxy(const DroppingProxy &) = delete;
    DroppingProxy & operator=(const DroppingProxy &) = delete;

    int port() const { return port_; }
    int drops() const { return drops_.load(); }

private:
    void run();
    void relay(Socket client);

    int upstream_port_;
    std::uint32_t seed_;
    int max_drops_;
    int max_gap_;
    int answer_delay_ms_;
    Socket listener_ = kInvalidSocket;
    int port_ = 0;
    std::atomic<int> drops_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
