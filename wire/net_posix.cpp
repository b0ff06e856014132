// The socket layer's platform calls on POSIX sockets.
#include "net_platform.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

bool net_startup() { return true; }

void net_cleanup() {}

void net_perror(const char * what) { std::perror(what); }

bool net_set_reuseaddr(Socket s) {
    int one = 1;
    return ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
}

void net_set_io_timeout(Socket s, int milliseconds) {
    timeval tv{};
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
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

namespace net_platform {

int last_error() { return errno; }

bool interrupted(int err) { return err == EINTR; }

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

bool connect_in_progress(int err) { return err == EINPROGRESS; }

// SO_RCVTIMEO and SO_SNDTIMEO end a call with EAGAIN
bool timed_out(int err) { return would_block(err); }

bool set_blocking(Socket s, bool blocking) {
    const int flags = ::fcntl(s, F_GETFL, 0);
    return ::fcntl(s, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

void close_socket(Socket s) { ::close(s); }

static int poll_one(Socket s, short events, int wait_ms) {
    pollfd pfd{};
    pfd.fd = s;
    pfd.events = events;
    return ::poll(&pfd, 1, wait_ms);
}

int wait(Socket s, bool for_write, int wait_ms) { return poll_one(s, for_write ? POLLOUT : POLLIN, wait_ms); }

int wait_any(Socket s, int wait_ms) { return poll_one(s, POLLIN | POLLOUT, wait_ms); }

int wait_readable(const Socket * sockets, std::size_t count, bool * readable, int wait_ms) {
    pollfd pfd[kMaxNetWaitSockets] = {};
    for (std::size_t i = 0; i < count; ++i) {
        pfd[i].fd = sockets[i];
        pfd[i].events = POLLIN;
    }
    const int n = ::poll(pfd, static_cast<nfds_t>(count), wait_ms);
    for (std::size_t i = 0; i < count; ++i) {
        // a hang-up or an error is read as such by the next receive
        readable[i] = n > 0 && (pfd[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
    return n;
}

// poll reports a failed connect as POLLERR, which it always watches
int wait_connect(Socket s, int wait_ms) { return wait(s, true, wait_ms); }

long long recv(Socket s, void * buf, std::size_t len) { return ::recv(s, buf, len, 0); }

long long send(Socket s, const void * buf, std::size_t len) { return ::send(s, buf, len, MSG_NOSIGNAL); }

long long send_nowait(Socket s, const void * buf, std::size_t len) {
    return ::send(s, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
}

long long send_nowait(Socket s, const NetSlice * slices, std::size_t count) {
    iovec iov[kMaxNetSlices];
    for (std::size_t i = 0; i < count; ++i) {
        iov[i].iov_base = const_cast<void *>(slices[i].data);
        iov[i].iov_len = slices[i].len;
    }
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = count;
    return ::sendmsg(s, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void yield_core() { sched_yield(); }

long times_switched_out() {
#if defined(RUSAGE_THREAD)
    rusage usage{};
    return ::getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nivcsw : -1;
#else
    return -1;
#endif
}

} // namespace net_platform
