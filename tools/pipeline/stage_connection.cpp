#include "stage_connection.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

// Frames come from the bytes a send took in first, then from the socket.
class ConnectionSource : public ByteSource {
public:
    ConnectionSource(Socket s, int spin_us, std::string * taken, std::size_t * read)
        : sock_(s), spin_us_(spin_us), taken_(taken), read_(read) {}
    std::ptrdiff_t receive(void * buf, std::size_t len) override {
        if (*read_ < taken_->size()) {
            const std::size_t n = std::min(len, taken_->size() - *read_);
            std::memcpy(buf, taken_->data() + *read_, n);
            *read_ += n;
            if (*read_ == taken_->size()) {
                taken_->clear();
                *read_ = 0;
            }
            return static_cast<std::ptrdiff_t>(n);
        }
        net_spin_readable(sock_, spin_us_); // then the receive blocks, within its timeout, as without it
        return net_recv(sock_, buf, len);
    }

private:
    Socket sock_;
    int spin_us_;
    std::string * taken_;
    std::size_t * read_;
};

} // namespace

bool StageConnection::open(const std::string & host, std::uint16_t port, int io_timeout_ms, int spin_us) {
    close();
    sock_ = net_connect(host, port, io_timeout_ms);
    if (sock_ == kInvalidSocket) {
        return false;
    }
    io_timeout_ms_ = io_timeout_ms;
    // a silent stage is given up within twice the bound, spin included
    spin_us_ = io_timeout_ms > 0 ? static_cast<int>(std::min<long long>(spin_us, io_timeout_ms * 1000LL)) : spin_us;
    if (io_timeout_ms > 0) {
        net_set_io_timeout(sock_, io_timeout_ms);
    }
    return true;
}

void StageConnection::close() {
    net_close(sock_);
    sock_ = kInvalidSocket;
    taken_in_.clear();
    taken_read_ = 0;
}

bool StageConnection::send(const Frame & f) { return is_open() && send_bytes(encode_frame(f)); }

bool StageConnection::send_bytes(const std::string & bytes) {
    if (!is_open()) {
        return false;
    }
    using Clock = std::chrono::steady_clock;
    // the bound counts from the last progress, as a blocking send's does
    auto bound = [this] {
        return io_timeout_ms_ > 0 ? Clock::now() + std::chrono::milliseconds(io_timeout_ms_) : Clock::time_point::max();
    };
    auto deadline = bound();
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const std::ptrdiff_t n = net_send_nowait(sock_, bytes.data() + sent, bytes.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            deadline = bound();
            continue;
        }
        if (n == kNetInterrupted) {
            continue;
        }
        if (n != kNetTimedOut || Clock::now() > deadline) {
            return false; // failed, or the stage stopped reading
        }
        // The send buffer is full. The stage may be waiting to write its
        // answers to earlier requests before it reads on: take them in.
        if (net_wait(sock_, false, 0) == WaitResult::ready) {
            char buf[65536];
            const std::ptrdiff_t got = net_recv(sock_, buf, sizeof buf);
            if (got == kNetInterrupted) {
                continue;
            }
            if (got <= 0) {
                return false; // closed or failed
            }
            // let go of what receive() has read (once a send: nothing reads meanwhile)
            taken_in_.erase(0, taken_read_);
            taken_read_ = 0;
            taken_in_.append(buf, static_cast<std::size_t>(got));
            continue;
        }
        // Then room or answers, whichever comes first, up to the bound. (A
        // short wait for room alone, polled, leaves answers unread until it
        // ends: on Windows a 1 ms select lasts a timer tick, about 16 ms.)
        int wait_ms = -1;
        if (io_timeout_ms_ > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            wait_ms = static_cast<int>(std::max<long long>(0, left.count())) + 1;
        }
        net_wait_any(sock_, wait_ms);
    }
    return true;
}

ReadStatus StageConnection::receive(Frame * out) {
    if (!is_open()) {
        return ReadStatus::closed;
    }
    ConnectionSource source(sock_, spin_us_, &taken_in_, &taken_read_);
    const char * error = nullptr;
    const ReadStatus status = read_frame(source, out, &error);
    if (status != ReadStatus::frame) {
        close();
    }
    return status;
}
