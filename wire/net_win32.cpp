// Windows Sockets 2.2 implementation of the socket layer (net.h).
//
// It differs from the POSIX one where Windows does: errors come from
// WSAGetLastError, sockets close with closesocket, the listener takes its
// address exclusively (SO_EXCLUSIVEADDRUSE: on Windows SO_REUSEADDR would let
// another process bind the same port and take connections away), and no
// signal ever interrupts a call (Ctrl-C runs its handler on a thread of its
// own), so the bounded accept wait is what lets the stop flag be read.
#include "net.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>
#include <cstdio>
#include <string>

bool net_startup() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void net_cleanup() { WSACleanup(); }

void net_perror(const char * what) {
    const int err = WSAGetLastError();
    char text[256] = "";
    if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(err),
                       0, text, sizeof text, nullptr) == 0) {
        std::snprintf(text, sizeof text, "socket error");
    }
    // FormatMessage ends its text with CR LF; the report is one line
    for (char * end = text + std::char_traits<char>::length(text);
         end > text && (end[-1] == '\n' || end[-1] == '\r' || end[-1] == ' ' || end[-1] == '.'); --end) {
        end[-1] = '\0';
    }
    std::fprintf(stderr, "%s: %s (WSA error %d)\n", what, text, err);
}

Socket net_tcp_socket() { return static_cast<Socket>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)); }

bool net_set_reuseaddr(Socket s) {
    // Windows binds a port whose old connections linger in TIME_WAIT without
    // any option; what it needs is protection from a second listener.
    BOOL one = TRUE;
    return ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&one), sizeof one) == 0;
}

void net_set_nodelay(Socket s) {
    // One small frame per token must leave at once, not wait for Nagle.
    BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
}

void net_set_recv_timeout(Socket s, int milliseconds) {
    const DWORD ms = static_cast<DWORD>(milliseconds);
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&ms), sizeof ms);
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

static bool set_blocking(Socket s, bool blocking) {
    u_long nonblocking = blocking ? 0 : 1;
    return ::ioctlsocket(s, FIONBIO, &nonblocking) == 0;
}

bool net_bind(Socket s, std::uint32_t addr_be, std::uint16_t port) {
    sockaddr_in sa = make_address(addr_be, port);
    return ::bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
}

bool net_listen(Socket s, int backlog) {
    if (::listen(s, backlog) != 0) {
        return false;
    }
    // A connection that select announced may be gone by the time accept
    // runs; accept must then answer at once instead of blocking.
    set_blocking(s, false);
    return true;
}

std::uint16_t net_local_port(Socket s) {
    sockaddr_in sa{};
    int len = sizeof sa;
    if (::getsockname(s, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        return 0;
    }
    return ntohs(sa.sin_port);
}

bool net_accept_error_is_per_connection(int err) {
    // A connection reset or aborted before it was taken says nothing about
    // the listener; the next accept may well succeed.
    switch (err) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
        return true;
    default:
        return false;
    }
}

AcceptResult net_accept(Socket listener, Socket * out, int wait_ms) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(listener, &readable);
    timeval tv{};
    tv.tv_sec = wait_ms / 1000;
    tv.tv_usec = (wait_ms % 1000) * 1000;
    const int ready = ::select(0, &readable, nullptr, nullptr, wait_ms < 0 ? nullptr : &tv);
    if (ready == 0 || (ready == SOCKET_ERROR && WSAGetLastError() == WSAEINTR)) {
        return AcceptResult::waited;
    }
    if (ready == SOCKET_ERROR) {
        return AcceptResult::failed;
    }
    const SOCKET c = ::accept(listener, nullptr, nullptr);
    if (c != INVALID_SOCKET) {
        // Windows hands the listener's non-blocking mode on; connections block.
        set_blocking(static_cast<Socket>(c), true);
        *out = static_cast<Socket>(c);
        return AcceptResult::accepted;
    }
    const int err = WSAGetLastError();
    if (err == WSAEINTR || err == WSAEWOULDBLOCK) {
        return AcceptResult::waited;
    }
    if (net_accept_error_is_per_connection(err)) {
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
        s = static_cast<Socket>(::socket(a->ai_family, a->ai_socktype, a->ai_protocol));
        if (s == kInvalidSocket) {
            continue;
        }
        int rc;
        do {
            rc = ::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen));
        } while (rc != 0 && WSAGetLastError() == WSAEINTR);
        if (rc != 0) {
            ::closesocket(s);
            s = kInvalidSocket;
        }
    }
    ::freeaddrinfo(found);
    if (s != kInvalidSocket) {
        net_set_nodelay(s);
    }
    return s;
}

static std::ptrdiff_t io_result(int n) {
    if (n != SOCKET_ERROR) {
        return n;
    }
    switch (WSAGetLastError()) {
    case WSAEINTR:
        return kNetInterrupted;
    case WSAETIMEDOUT:
    case WSAEWOULDBLOCK:
        return kNetTimedOut;
    default:
        return kNetFailed;
    }
}

// One call moves at most INT_MAX bytes; the callers loop over the rest.
static int io_length(std::size_t len) { return len > INT_MAX ? INT_MAX : static_cast<int>(len); }

std::ptrdiff_t net_recv(Socket s, void * buf, std::size_t len) {
    return io_result(::recv(s, static_cast<char *>(buf), io_length(len), 0));
}

std::ptrdiff_t net_send(Socket s, const void * buf, std::size_t len) {
    // Windows has no SIGPIPE: a send to a peer that has gone fails
    std::ptrdiff_t n = io_result(::send(s, static_cast<const char *>(buf), io_length(len), 0));
    return n == kNetTimedOut ? kNetFailed : n;
}

std::ptrdiff_t net_send_nowait(Socket s, const void * buf, std::size_t len) {
    // Windows has no per-call MSG_DONTWAIT: the socket is non-blocking for this one call
    if (!set_blocking(s, false)) {
        return kNetFailed;
    }
    const std::ptrdiff_t n = io_result(::send(s, static_cast<const char *>(buf), io_length(len), 0));
    set_blocking(s, true);
    return n;
}

WaitResult net_wait(Socket s, bool for_write, int wait_ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{};
    tv.tv_sec = wait_ms / 1000;
    tv.tv_usec = (wait_ms % 1000) * 1000;
    const int ready = ::select(0, for_write ? nullptr : &set, for_write ? &set : nullptr, nullptr,
                               wait_ms < 0 ? nullptr : &tv);
    if (ready > 0) {
        return WaitResult::ready; // errors and hang-ups show in the next call
    }
    return ready == 0 || WSAGetLastError() == WSAEINTR ? WaitResult::waited : WaitResult::failed;
}

void net_close(Socket s) {
    if (s != kInvalidSocket) {
        ::closesocket(s);
    }
}
