// The server's side of one connection: receives and sends that end at a
// deadline or when the stop flag rises, so that no client, however broken,
// holds the stage (it serves one connection at a time) for longer than a
// bound, and a stop signal ends a connection in progress.
#pragma once

#include "frame.h"
#include "net.h"

#include <chrono>
#include <csignal>
#include <string>

using SteadyClock = std::chrono::steady_clock;

// Which bound ended a wait on the client.
enum class PeerWait { none, greet, frame, idle, send, stopped };

// "greet", "frame", "idle", "send" or "stopped".
const char * peer_wait_name(PeerWait w);

struct Deadline {
    SteadyClock::time_point at = SteadyClock::time_point::max();
    PeerWait why = PeerWait::none;
};
// `ms` from `from`; 0 ms is no deadline.
Deadline deadline_after(SteadyClock::time_point from, int ms, PeerWait why);
Deadline earlier(const Deadline & a, const Deadline & b);

// How often a wait looks at the stop flag: a stop must end a connection
// within a second even when the signal went to another thread.
constexpr int kStopPollMs = 100;

// Receives for the frame reader. Before each frame the caller names the
// deadline for its first byte; from that byte on, the frame must be complete
// within frame_ms and before `hard` (the greeting's deadline, say). A wait
// that passes its deadline, or sees the stop flag, answers kNetTimedOut and
// expired() says why. Each wait first spins on the socket for up to spin_us
// (net_spin_readable; 0: none), within its deadline, before it blocks: the
// next FEED of a pipeline comes within about the stage's compute spin.
class PeerReader : public ByteSource {
public:
    PeerReader(Socket s, const volatile std::sig_atomic_t * stop, int spin_us = 0)
        : sock_(s), stop_(stop), spin_us_(spin_us) {}

    void begin_frame(const Deadline & first_byte, int frame_ms, const Deadline & hard);
    std::ptrdiff_t receive(void * buf, std::size_t len) override;
    PeerWait expired() const { return expired_; }

private:
    Socket sock_;
    const volatile std::sig_atomic_t * stop_;
    int spin_us_ = 0;
    Deadline wait_, hard_;
    int frame_ms_ = 0;
    bool started_ = false;
    PeerWait expired_ = PeerWait::none;
};

// Hands all of `wire` to the socket within send_ms (0: no bound). False when
// the send failed, the bound ran out (*why = send) or the stop flag rose
// (*why = stopped).
bool send_within(Socket s, const std::string & wire, int send_ms, const volatile std::sig_atomic_t * stop,
                 PeerWait * why);
// The same for the bytes of `count` slices in order, sent as one stream
// (scatter sends: a frame's header and payload need not be joined first).
bool send_within(Socket s, const NetSlice * slices, std::size_t count, int send_ms,
                 const volatile std::sig_atomic_t * stop, PeerWait * why);
