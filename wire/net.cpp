// The socket layer's rules, the same on every platform, over the platform
// calls of net_platform.h.
#include "net_platform.h"

#include <algorithm>
#include <chrono>
#include <string>

namespace sys = net_platform;

Socket net_tcp_socket() { return static_cast<Socket>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)); }

void net_set_nodelay(Socket s) {
    // One small frame per token must leave at once, not wait for Nagle.
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
}

bool net_parse_ipv4(const std::string & text, std::uint32_t * addr_be) {
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) {
        return false;
    }
    *addr_be = a.s_addr;
    return true;
}

bool net_bind(Socket s, std::uint32_t addr_be, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr_be;
    sa.sin_port = htons(port);
    return ::bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
}

bool net_listen(Socket s, int backlog) {
    if (::listen(s, backlog) != 0) {
        return false;
    }
    // A connection that the wait announced may be gone by the time accept
    // runs; accept must then answer at once instead of blocking.
    sys::set_blocking(s, false);
    return true;
}

std::uint16_t net_local_port(Socket s) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(s, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        return 0;
    }
    return ntohs(sa.sin_port);
}

AcceptResult net_accept(Socket listener, Socket * out, int wait_ms) {
    const int ready = sys::wait(listener, false, wait_ms);
    if (ready == 0 || (ready < 0 && sys::interrupted(sys::last_error()))) {
        return AcceptResult::waited;
    }
    if (ready < 0) {
        return AcceptResult::failed;
    }
    const Socket c = static_cast<Socket>(::accept(listener, nullptr, nullptr));
    if (c != kInvalidSocket) {
        // Some systems (Windows among them) hand the listener's non-blocking
        // mode on; connections block.
        sys::set_blocking(c, true);
        *out = c;
        return AcceptResult::accepted;
    }
    const int err = sys::last_error();
    if (sys::interrupted(err) || sys::would_block(err)) {
        return AcceptResult::waited;
    }
    if (net_accept_error_is_per_connection(err)) {
        return AcceptResult::connection_lost;
    }
    return AcceptResult::failed;
}

// One connect attempt that ends within timeout_ms (0: as long as the system
// tries); the socket blocks again afterwards. Made without blocking, so that
// neither an address that does not answer nor a signal stretches it.
static bool connect_within(Socket s, const addrinfo * a, int timeout_ms) {
    if (!sys::set_blocking(s, false)) {
        return false;
    }
    if (::connect(s, a->ai_addr, static_cast<socklen_t>(a->ai_addrlen)) != 0) {
        if (!sys::connect_in_progress(sys::last_error())) {
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        int ready;
        do {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            ready = sys::wait_connect(s, timeout_ms > 0 ? static_cast<int>(std::max<long long>(0, left.count())) : -1);
        } while (ready < 0 && sys::interrupted(sys::last_error()));
        int err = 0;
        socklen_t len = sizeof err;
        if (ready <= 0 || ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &len) != 0 ||
            err != 0) {
            return false;
        }
    }
    return sys::set_blocking(s, true);
}

Socket net_connect(const std::string & host, std::uint16_t port, int timeout_ms) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo * found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        return kInvalidSocket;
    }
    // every address the name has, in the resolver's order, until one answers
    Socket s = kInvalidSocket;
    for (const addrinfo * a = found; a != nullptr && s == kInvalidSocket; a = a->ai_next) {
        s = static_cast<Socket>(::socket(a->ai_family, a->ai_socktype, a->ai_protocol));
        if (s != kInvalidSocket && !connect_within(s, a, timeout_ms)) {
            sys::close_socket(s);
            s = kInvalidSocket;
        }
    }
    ::freeaddrinfo(found);
    if (s != kInvalidSocket) {
        net_set_nodelay(s);
    }
    return s;
}

static std::ptrdiff_t io_result(long long n) {
    if (n >= 0) {
        return static_cast<std::ptrdiff_t>(n);
    }
    const int err = sys::last_error();
    if (sys::interrupted(err)) {
        return kNetInterrupted;
    }
    return sys::timed_out(err) ? kNetTimedOut : kNetFailed;
}

std::ptrdiff_t net_recv(Socket s, void * buf, std::size_t len) { return io_result(sys::recv(s, buf, len)); }

std::ptrdiff_t net_send(Socket s, const void * buf, std::size_t len) {
    // a send whose timeout ran out (net_set_io_timeout) has failed: the
    // bytes it sent cannot be taken back
    const std::ptrdiff_t n = io_result(sys::send(s, buf, len));
    return n == kNetTimedOut ? kNetFailed : n;
}

std::ptrdiff_t net_send_nowait(Socket s, const void * buf, std::size_t len) {
    return io_result(sys::send_nowait(s, buf, len));
}

std::ptrdiff_t net_send_nowait(Socket s, const NetSlice * slices, std::size_t count) {
    // what one platform call takes: kMaxNetSlices slices, none of 2 GiB or
    // more (a long slice goes cut; its rest leaves with the next call)
    constexpr std::size_t kMaxSliceBytes = 0x7fffffff;
    NetSlice taken[kMaxNetSlices];
    std::size_t n = 0;
    for (std::size_t i = 0; i < count && n < kMaxNetSlices; ++i) {
        if (slices[i].len == 0) {
            continue;
        }
        taken[n++] = NetSlice{slices[i].data, std::min(slices[i].len, kMaxSliceBytes)};
        if (slices[i].len > kMaxSliceBytes) {
            break;
        }
    }
    return n == 0 ? 0 : io_result(sys::send_nowait(s, taken, n));
}

bool net_send_all(Socket s, const void * buf, std::size_t len) {
    const char * p = static_cast<const char *>(buf);
    std::size_t sent = 0;
    while (sent < len) {
        std::ptrdiff_t n = net_send(s, p + sent, len - sent);
        if (n == kNetInterrupted) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

static WaitResult wait_result(int ready) {
    if (ready > 0) {
        return WaitResult::ready; // errors and hang-ups show in the next call
    }
    return ready == 0 || sys::interrupted(sys::last_error()) ? WaitResult::waited : WaitResult::failed;
}

WaitResult net_wait(Socket s, bool for_write, int wait_ms) { return wait_result(sys::wait(s, for_write, wait_ms)); }

WaitResult net_wait_any(Socket s, int wait_ms) { return wait_result(sys::wait_any(s, wait_ms)); }

WaitResult net_wait_readable(const Socket * sockets, std::size_t count, bool * readable, int wait_ms) {
    if (count == 0 || count > kMaxNetWaitSockets) {
        return WaitResult::failed;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (sockets[i] == kInvalidSocket) {
            return WaitResult::failed;
        }
    }
    return wait_result(sys::wait_readable(sockets, count, readable, wait_ms));
}

void net_close(Socket s) {
    if (s != kInvalidSocket) {
        sys::close_socket(s);
    }
}
