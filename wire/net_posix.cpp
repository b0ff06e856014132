// POSIX TCP implementation of the socket layer.
#include "net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <string>
#include <unistd.h>

bool net_startup() { return true; }

void net_cleanup() {}

void net_perror(const char * what) { std::perror(what); }

Socket net_tcp_socket() { return ::socket(AF_INET, SOCK_STREAM, 0); }

bool net_set_reuseaddr(Socket s) {
    int one = 1;
    return ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
}

void net_set_nodelay(Socket s) {
    // One small frame per token must leave at once, not wait for Nagle.
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void net_set_recv_timeout(Socket s, int milliseconds) {
    timeval tv{};
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool net_parse_ipv4(const std::string & text, std::uint32_t * addr_be) {
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) {
        return false;
    }
    *addr_be = a.s_addr;
    return true;
}

static sockaddr_in make_address(std::uint32_t addr_be, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr_be;
    sa.sin_port = htons(port);
    return sa;
}

bool net_bind(Socket s, std::uint32_t addr_be, std::uint16_t port) {
    sockaddr_in sa = make_address(addr_be, port);
    return ::bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
}

bool net_listen(Socket s, int backlog) {
    if (::listen(s, backlog) != 0) {
        return false;
    }
    // A connection that poll announced may be gone by the time accept runs;
    // accept must then answer at once instead of blocking.
    const int flags = ::fcntl(s, F_GETFL, 0);
    ::fcntl(s, F_SETFL, flags | O_NONBLOCK);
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

bool net_accept_error_is_per_connection(int err) {
    // Linux passes errors of a pending connection on from accept; they say
    // nothing about the listener, and the next accept may well succeed.
    switch (err) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
#ifdef ENONET
    case ENONET:
#endif
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM: // a firewall rule refused this one connection
        return true;
    default:
        return false;
    }
}

AcceptResult net_accept(Socket listener, Socket * out, int wait_ms) {
    pollfd pfd{};
    pfd.fd = listener;
    pfd.events = POLLIN;
    const int ready = ::poll(&pfd, 1, wait_ms);
    if (ready == 0 || (ready < 0 && errno == EINTR)) {
        return AcceptResult::waited;
    }
    if (ready < 0) {
        return AcceptResult::failed;
    }
    Socket c = ::accept(listener, nullptr, nullptr);
    if (c >= 0) {
        // Some systems hand the listener's non-blocking flag on; connections block.
        ::fcntl(c, F_SETFL, ::fcntl(c, F_GETFL, 0) & ~O_NONBLOCK);
        *out = c;
        return AcceptResult::accepted;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
        return AcceptResult::waited;
    }
    if (net_accept_error_is_per_connection(errno)) {
        return AcceptResult::connection_lost;
    }
    return AcceptResult::failed;
}

Socket net_connect(const std::string & host, std::uint16_t port) {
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
        s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s < 0) {
            s = kInvalidSocket;
            continue;
        }
        int rc;
        do {
            rc = ::connect(s, a->ai_addr, a->ai_addrlen);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            ::close(s);
            s = kInvalidSocket;
        }
    }
    ::freeaddrinfo(found);
    if (s != kInvalidSocket) {
        net_set_nodelay(s);
    }
    return s;
}

static std::ptrdiff_t io_result(ssize_t n) {
    if (n >= 0) {
        return n;
    }
    if (errno == EINTR) {
        return kNetInterrupted;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return kNetTimedOut;
    }
    return kNetFailed;
}

std::ptrdiff_t net_recv(Socket s, void * buf, std::size_t len) {
    return io_result(::recv(s, buf, len, 0));
}

std::ptrdiff_t net_send(Socket s, const void * buf, std::size_t len) {
    std::ptrdiff_t n = io_result(::send(s, buf, len, MSG_NOSIGNAL));
    return n == kNetTimedOut ? kNetFailed : n;
}

std::ptrdiff_t net_send_nowait(Socket s, const void * buf, std::size_t len) {
    return io_result(::send(s, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT));
}

WaitResult net_wait(Socket s, bool for_write, int wait_ms) {
    pollfd pfd{};
    pfd.fd = s;
    pfd.events = for_write ? POLLOUT : POLLIN;
    const int ready = ::poll(&pfd, 1, wait_ms);
    if (ready > 0) {
        return WaitResult::ready; // errors and hang-ups show in the next call
    }
    return ready == 0 || errno == EINTR ? WaitResult::waited : WaitResult::failed;
}

void net_close(Socket s) {
    if (s != kInvalidSocket) {
        ::close(s);
    }
}
