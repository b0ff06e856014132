#include "peer_io.h"

#include <algorithm>
#include <vector>

const char * peer_wait_name(PeerWait w) {
    switch (w) {
    case PeerWait::greet:
        return "greet";
    case PeerWait::frame:
        return "frame";
    case PeerWait::idle:
        return "idle";
    case PeerWait::send:
        return "send";
    case PeerWait::stopped:
        return "stopped";
    case PeerWait::none:
        break;
    }
    return "none";
}

Deadline deadline_after(SteadyClock::time_point from, int ms, PeerWait why) {
    Deadline d;
    if (ms > 0) {
        d.at = from + std::chrono::milliseconds(ms);
        d.why = why;
    }
    return d;
}

Deadline earlier(const Deadline & a, const Deadline & b) { return b.at < a.at ? b : a; }

// Waits for the socket in slices short enough to notice the stop flag; a
// wait for reading spins on the socket for up to spin_us first (the slices
// bound the spin too). Answers ready, or why the wait ended (none: the wait
// itself failed).
static PeerWait wait_for(Socket s, bool for_write, const Deadline & d, const volatile std::sig_atomic_t * stop,
                         int spin_us, bool * ready) {
    *ready = false;
    auto spin_end = spin_us > 0 && !for_write ? SteadyClock::now() + std::chrono::microseconds(spin_us)
                                              : SteadyClock::time_point::min();
    while (true) {
        if (*stop) {
            return PeerWait::stopped;
        }
        const auto now = SteadyClock::now();
        if (now >= d.at) {
            return d.why;
        }
        if (now < spin_end) {
            const auto until = std::min({spin_end, d.at, now + std::chrono::milliseconds(kStopPollMs)});
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(until - now).count();
            switch (net_spin_readable(s, static_cast<int>(std::max<long long>(us, 1)))) {
            case SpinResult::ready:
                *ready = true;
                return PeerWait::none;
            case SpinResult::gave_way: // the core is wanted: block from here on
            case SpinResult::failed:   // the blocking wait reports it
                spin_end = SteadyClock::time_point::min();
                break;
            case SpinResult::spent: // the spin's bound, the deadline or the stop flag's slice
                break;
            }
            continue;
        }
        int slice = kStopPollMs;
        if (d.at != SteadyClock::time_point::max()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(d.at - now).count() + 1;
            slice = static_cast<int>(std::min<long long>(left, kStopPollMs));
        }
        switch (net_wait(s, for_write, slice)) {
        case WaitResult::ready:
            *ready = true;
            return PeerWait::none;
        case WaitResult::failed:
            return PeerWait::none;
        case WaitResult::waited:
            break;
        }
    }
}

void PeerReader::begin_frame(const Deadline & first_byte, int frame_ms, const Deadline & hard) {
    wait_ = first_byte;
    frame_ms_ = frame_ms;
    hard_ = hard;
    started_ = false;
    expired_ = PeerWait::none;
}

std::ptrdiff_t PeerReader::receive(void * buf, std::size_t len) {
    bool ready = false;
    const PeerWait why = wait_for(sock_, false, wait_, stop_, spin_us_, &ready);
    if (!ready) {
        if (why == PeerWait::none) {
            return kNetFailed;
        }
        expired_ = why;
        return kNetTimedOut;
    }
    const std::ptrdiff_t n = net_recv(sock_, buf, len);
    if (n > 0 && !started_) {
        // The frame has begun: from here on its own bound counts.
        started_ = true;
        wait_ = earlier(deadline_after(SteadyClock::now(), frame_ms_, PeerWait::frame), hard_);
    }
    return n;
}

bool send_within(Socket s, const std::string & wire, int send_ms, const volatile std::sig_atomic_t * stop,
                 PeerWait * why) {
    const NetSlice all{wire.data(), wire.size()};
    return send_within(s, &all, 1, send_ms, stop, why);
}

bool send_within(Socket s, const NetSlice * slices, std::size_t count, int send_ms,
                 const volatile std::sig_atomic_t * stop, PeerWait * why) {
    *why = PeerWait::none;
    const Deadline d = deadline_after(SteadyClock::now(), send_ms, PeerWait::send);
    std::vector<NetSlice> left(slices, slices + count);
    std::size_t first = 0; // left[first] is the first slice with bytes still to send
    while (true) {
        while (first < left.size() && left[first].len == 0) {
            ++first;
        }
        if (first == left.size()) {
            return true;
        }
        std::ptrdiff_t n = net_send_nowait(s, left.data() + first, left.size() - first);
        if (n > 0) {
            // a partial send may end inside any slice
            for (std::size_t sent = static_cast<std::size_t>(n); sent > 0;) {
                NetSlice & slice = left[first];
                const std::size_t taken = std::min(slice.len, sent);
                slice.data = static_cast<const char *>(slice.data) + taken;
                slice.len -= taken;
                sent -= taken;
                if (slice.len == 0) {
                    ++first;
                }
            }
            continue;
        }
        if (n == kNetInterrupted) {
            continue;
        }
        if (n != kNetTimedOut) {
            return false;
        }
        // The client does not read: wait for room, within the bound.
        bool ready = false;
        *why = wait_for(s, true, d, stop, 0, &ready);
        if (!ready) {
            return false;
        }
    }
}
