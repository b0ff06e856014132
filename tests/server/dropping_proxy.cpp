#include "dropping_proxy.h"

#include "net.h"

#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

DroppingProxy::DroppingProxy(int upstream_port, std::uint32_t seed, int max_drops, int max_gap)
    : upstream_port_(upstream_port), seed_(seed), max_drops_(max_drops), max_gap_(max_gap) {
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

void DroppingProxy::relay(int client) {
    std::mt19937 rng(seed_ + static_cast<std::uint32_t>(drops_.load()) * 7919u);
    const bool cut = drops_.load() < max_drops_;
    long budget = cut ? 1 + static_cast<long>(rng() % static_cast<std::uint32_t>(max_gap_)) : -1;
    int server = net_connect("127.0.0.1", static_cast<std::uint16_t>(upstream_port_));
    if (server < 0) {
        net_close(client);
        return;
    }
    char buf[65536];
    while (!stop_) {
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (poll(fds, 2, 50) <= 0) {
            continue;
        }
        bool closed = false;
        for (int i = 0; i < 2 && !closed; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            const int from = fds[i].fd, to = i == 0 ? server : client;
            const ssize_t n = recv(from, buf, sizeof buf, 0);
            if (n <= 0) {
                closed = true;
                break;
            }
            std::size_t pass = static_cast<std::size_t>(n);
            if (budget >= 0 && static_cast<long>(pass) >= budget) {
                pass = static_cast<std::size_t>(budget); // cut here, perhaps inside a frame
                closed = true;
                ++drops_;
            }
            if (pass > 0 && !net_send_all(to, buf, pass)) {
                closed = true;
            }
            if (budget >= 0) {
                budget -= static_cast<long>(pass);
            }
        }
        if (closed) {
            break;
        }
    }
    net_close(client);
    net_close(server);
}
