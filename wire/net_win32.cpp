// The socket layer's platform calls on Windows Sockets 2.2.
//
// They differ from the POSIX ones where Windows does: errors come from
// WSAGetLastError, sockets close with closesocket, the listener takes its
// address exclusively (SO_EXCLUSIVEADDRUSE: on Windows SO_REUSEADDR would let
// another process bind the same port and take connections away), and no
// signal ever interrupts a call (Ctrl-C runs its handler on a thread of its
// own), so the bounded accept wait is what lets the stop flag be read.
#include "net_platform.h"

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

bool net_set_reuseaddr(Socket s) {
    // Windows binds a port whose old connections linger in TIME_WAIT without
    // any option; what it needs is protection from a second listener.
    BOOL one = TRUE;
    return ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&one), sizeof one) == 0;
}

void net_set_io_timeout(Socket s, int milliseconds) {
    const DWORD ms = static_cast<DWORD>(milliseconds);
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&ms), sizeof ms);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&ms), sizeof ms);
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

namespace net_platform {

int last_error() { return WSAGetLastError(); }

bool interrupted(int err) { return err == WSAEINTR; }

bool would_block(int err) { return err == WSAEWOULDBLOCK; }

bool connect_in_progress(int err) { return would_block(err); }

bool timed_out(int err) { return err == WSAETIMEDOUT || would_block(err); }

bool set_blocking(Socket s, bool blocking) {
    u_long nonblocking = blocking ? 0 : 1;
    return ::ioctlsocket(s, FIONBIO, &nonblocking) == 0;
}

void close_socket(Socket s) { ::closesocket(s); }

// select on one socket: readable, writable, and (failed) in the exception set.
static int select_one(Socket s, bool readable, bool writable, bool failed, int wait_ms) {
    fd_set sets[3];
    const bool wanted[3] = {readable, writable, failed};
    for (int i = 0; i < 3; ++i) {
        FD_ZERO(&sets[i]);
        FD_SET(s, &sets[i]);
    }
    timeval tv{};
    tv.tv_sec = wait_ms / 1000;
    tv.tv_usec = (wait_ms % 1000) * 1000;
    return ::select(0, wanted[0] ? &sets[0] : nullptr, wanted[1] ? &sets[1] : nullptr,
                    wanted[2] ? &sets[2] : nullptr, wait_ms < 0 ? nullptr : &tv);
}

int wait(Socket s, bool for_write, int wait_ms) { return select_one(s, !for_write, for_write, false, wait_ms); }

int wait_any(Socket s, int wait_ms) { return select_one(s, true, true, false, wait_ms); }

int wait_readable(const Socket * sockets, std::size_t count, bool * readable, int wait_ms) {
    static_assert(FD_SETSIZE >= kMaxNetWaitSockets, "an fd_set holds every socket waited on");
    fd_set set;
    FD_ZERO(&set);
    for (std::size_t i = 0; i < count; ++i) {
        FD_SET(sockets[i], &set);
    }
    timeval tv{};
    tv.tv_sec = wait_ms / 1000;
    tv.tv_usec = (wait_ms % 1000) * 1000;
    const int n = ::select(0, &set, nullptr, nullptr, wait_ms < 0 ? nullptr : &tv);
    for (std::size_t i = 0; i < count; ++i) {
        readable[i] = n > 0 && FD_ISSET(sockets[i], &set) != 0;
    }
    return n;
}

// A connect that failed shows in the exception set alone. (Nothing else
// waits on that set: a peer's urgent byte would show there too.)
int wait_connect(Socket s, int wait_ms) { return select_one(s, false, true, true, wait_ms); }

// One call moves at most INT_MAX bytes; the callers loop over the rest.
static int io_length(std::size_t len) { return len > INT_MAX ? INT_MAX : static_cast<int>(len); }

long long recv(Socket s, void * buf, std::size_t len) { return ::recv(s, static_cast<char *>(buf), io_length(len), 0); }

long long send(Socket s, const void * buf, std::size_t len) {
    // Windows has no SIGPIPE: a send to a peer that has gone fails
    return ::send(s, static_cast<const char *>(buf), io_length(len), 0);
}

long long send_nowait(Socket s, const void * buf, std::size_t len) {
    // Windows has no per-call MSG_DONTWAIT: the socket is non-blocking for this one call
    if (!set_blocking(s, false)) {
        return SOCKET_ERROR;
    }
    const int n = ::send(s, static_cast<const char *>(buf), io_length(len), 0);
    const int err = WSAGetLastError();
    set_blocking(s, true);
    WSASetLastError(err); // the send's error, not the mode change's
    return n;
}

long long send_nowait(Socket s, const NetSlice * slices, std::size_t count) {
    WSABUF bufs[kMaxNetSlices];
    for (std::size_t i = 0; i < count; ++i) {
        bufs[i].buf = static_cast<CHAR *>(const_cast<void *>(slices[i].data));
        bufs[i].len = static_cast<ULONG>(slices[i].len);
    }
    // non-blocking for this one call, as in send_nowait above
    if (!set_blocking(s, false)) {
        return SOCKET_ERROR;
    }
    DWORD sent = 0;
    const int r = ::WSASend(s, bufs, static_cast<DWORD>(count), &sent, 0, nullptr, nullptr);
    const int err = WSAGetLastError();
    set_blocking(s, true);
    WSASetLastError(err);
    return r == 0 ? static_cast<long long>(sent) : SOCKET_ERROR;
}

void yield_core() { SwitchToThread(); }

// Windows counts no switches per thread that a thread could read cheaply: a
// spin there lasts its bound (the stage's default is short on Windows).
long times_switched_out() { return -1; }

} // namespace net_platform
