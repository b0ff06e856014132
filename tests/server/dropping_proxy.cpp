/*
 * Runs one background thread that accepts a client, connects to the upstream port and copies bytes
 * both ways until an end closes, a call fails, a cut falls due or the destructor sets stop_. The
 * constructor starts the thread only after listener_ and port_ are set, and the destructor joins
 * it before closing the listener it polls. drops_ lives across connections: it selects the next
 * gap and ends the cutting at max_drops_.
 */
#include "dropping_proxy.h"

#include <chrono>
#include <random>

DroppingProxy::DroppingProxy(int upstream_port, std::uint32_t seed, int max_drops, int max_gap, int answer_delay_ms)
    : upstream_port_(upstream_port), seed_(seed), max_drops_(max_drops), max_gap_(max_gap),
      answer_delay_ms_(answer_delay_ms) {
    net_startup();
    std::uint32_t addr = 0;
    net_parse_ipv4("127.0.0.1", &addr);
    listener_ = net_tcp_socket();
    net_set_reuseaddr(listener_);
    if (net_bind(listener_, addr, 0) && net_listen(listener_, 4)) {
        port_ = net_local_port(listener_);
    }
    thread_ = std::thread([this] { run(); });
}

DroppingProxy::~DroppingProxy() {
    stop_ = true;
    thread_.join();
    net_close(listener_);
}

void DroppingProxy::run() {
    while (!stop_) {
        Socket client = kInvalidSocket;
        if (net_accept(listener_, &client, 50) == AcceptResult::accepted) {
            relay(client);
        }
    }
}

void DroppingProxy::relay(Socket client) {
    // The seed moves with drops_, so equal seeds give equal gaps for each drop count.
    std::mt19937 rng(seed_ + static_cast<std::uint32_t>(drops_.load()) * 7919u);
    const bool cut = drops_.load() < max_drops_;
    // A remainder of 0 gives 1 and max_gap_ - 1 gives max_gap_; -1 marks a connection that is not
    // cut.
    long budget = cut ? 1 + static_cast<long>(rng() % static_cast<std::uint32_t>(max_gap_)) : -1;
    const Socket server = net_connect("127.0.0.1", static_cast<std::uint16_t>(upstream_port_));
    if (server == kInvalidSocket) {
        net_close(client);
        return;
    }
    const Socket ends[2] = {client, server};
    char buf[65536];
    bool closed = false;
    while (!stop_ && !closed) {
        bool readable[2] = {};
        if (net_wait_readable(ends, 2, readable, 50) == WaitResult::failed) {
            break;
        }
        for (int i = 0; i < 2 && !closed; ++i) {
            if (!readable[i]) {
                continue;
            }
            const std::ptrdiff_t n = net_recv(ends[i], buf, sizeof buf);
            if (n == kNetInterrupted) {
                continue;
            }
            if (n <= 0) {
                closed = true; // closed, or failed (a reset)
                break;
            }
            std::size_t pass = static_cast<std::size_t>(n);
            // Both directions spend one budget: with 100 left, a read of 150 forwards 100 and then
            // closes.
            if (budget >= 0 && static_cast<long>(pass) >= budget) {
                pass = static_cast<std::size_t>(budget); // cut here, perhaps inside a frame
                closed = true;
                ++drops_;
            }
            if (i == 1 && answer_delay_ms_ > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(answer_delay_ms_));
            }
            if (pass > 0 && !net_send_all(ends[1 - i], buf, pass)) {
                closed = true;
            }
            if (budget >= 0) {
                budget -= static_cast<long>(pass);
            }
        }
    }
    net_close(client);
    net_close(server);
}
