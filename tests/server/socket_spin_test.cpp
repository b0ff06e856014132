// The bounded spin before a blocking socket wait (net_spin_readable) and the
// server's and client's waits that use it: what arrives during the spin is
// taken, a spin never outlasts its bound, a deadline or the stop flag, and
// on Linux a spinner leaves a core that another thread wants; the wait on
// several sockets at once wakes for the one that can be read.
#include "net.h"
#include "peer_io.h"
#include "stage_connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace {

using namespace std::chrono;

// Both ends of one loopback connection.
struct LoopbackPair {
    LoopbackPair() {
        net_startup();
        std::uint32_t loopback = 0;
        net_parse_ipv4("127.0.0.1", &loopback);
        Socket listener = net_tcp_socket();
        if (listener != kInvalidSocket && net_bind(listener, loopback, 0) && net_listen(listener, 1)) {
            writer = net_connect("127.0.0.1", net_local_port(listener), 5000);
            if (writer != kInvalidSocket) {
                net_accept(listener, &reader, 5000);
            }
        }
        net_close(listener);
    }
    ~LoopbackPair() {
        net_close(reader);
        net_close(writer);
    }
    bool ok() const { return reader != kInvalidSocket && writer != kInvalidSocket; }
    // Sends `bytes` from the writer's end after `delay`, from another thread.
    std::thread send_later(std::string bytes, milliseconds delay) {
        return std::thread([this, bytes, delay] {
            std::this_thread::sleep_for(delay);
            net_send_all(writer, bytes.data(), bytes.size());
        });
    }

    Socket reader = kInvalidSocket;
    Socket writer = kInvalidSocket;
};

double seconds_since(steady_clock::time_point t) { return duration<double>(steady_clock::now() - t).count(); }

TEST(SocketSpin, EndsWhenTheSocketCanBeReadOrTheBoundRunsOut) {
    enum class Peer { sends_first, sends_during_spin, closes_during_spin, stays_silent };
    struct Case {
        const char * name;
        Peer peer;
        int spin_us;
        SpinResult want;
        double at_least_s, below_s; // how long the spin may take
    };
    const Case cases[] = {
        {"data already waiting", Peer::sends_first, 5000000, SpinResult::ready, 0.0, 1.0},
        {"data during the spin", Peer::sends_during_spin, 5000000, SpinResult::ready, 0.04, 4.0},
        {"the peer closes during the spin", Peer::closes_during_spin, 5000000, SpinResult::ready, 0.04, 4.0},
        {"nothing within the bound", Peer::stays_silent, 60000, SpinResult::spent, 0.06, 4.0},
        // no bound: today's blocking wait, not even a look at the socket
        {"a bound of 0 with data waiting", Peer::sends_first, 0, SpinResult::spent, 0.0, 1.0},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPair pair;
        ASSERT_TRUE(pair.ok());
        std::thread peer;
        if (c.peer == Peer::sends_first) {
            ASSERT_TRUE(net_send_all(pair.writer, "x", 1));
        } else if (c.peer == Peer::sends_during_spin) {
            peer = pair.send_later("x", milliseconds(50));
        } else if (c.peer == Peer::closes_during_spin) {
            peer = std::thread([&pair] {
                std::this_thread::sleep_for(milliseconds(50));
                net_close(pair.writer);
                pair.writer = kInvalidSocket;
            });
        }
        const auto start = steady_clock::now();
        // staying to the bound: the test's cores may be busy with other work
        EXPECT_EQ(net_spin_readable(pair.reader, c.spin_us, false), c.want);
        const double took = seconds_since(start);
        EXPECT_GE(took, c.at_least_s);
        EXPECT_LT(took, c.below_s);
        if (peer.joinable()) {
            peer.join();
        }
    }
}

TEST(SocketWait, SeveralSocketsWakeForTheOneThatCanBeRead) {
    enum class Peer { silent, sends_first, sends_during_wait, closes_during_wait };
    struct Case {
        const char * name;
        Peer peer;     // what the second connection's peer does; the others stay silent
        int wait_ms;
        WaitResult want;
        double at_least_s, below_s;
    };
    const Case cases[] = {
        {"nothing within the wait", Peer::silent, 60, WaitResult::waited, 0.055, 4.0},
        {"data already waiting", Peer::sends_first, 5000, WaitResult::ready, 0.0, 1.0},
        {"data during the wait", Peer::sends_during_wait, 5000, WaitResult::ready, 0.04, 4.0},
        {"the peer closes during the wait", Peer::closes_during_wait, 5000, WaitResult::ready, 0.04, 4.0},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPair pairs[3];
        for (const LoopbackPair & p : pairs) {
            ASSERT_TRUE(p.ok());
        }
        LoopbackPair & second = pairs[1];
        std::thread peer;
        if (c.peer == Peer::sends_first) {
            ASSERT_TRUE(net_send_all(second.writer, "x", 1));
        } else if (c.peer == Peer::sends_during_wait) {
            peer = second.send_later("x", milliseconds(50));
        } else if (c.peer == Peer::closes_during_wait) {
            peer = std::thread([&second] {
                std::this_thread::sleep_for(milliseconds(50));
                net_close(second.writer);
                second.writer = kInvalidSocket;
            });
        }
        const Socket sockets[3] = {pairs[0].reader, pairs[1].reader, pairs[2].reader};
        bool readable[3] = {true, c.peer == Peer::silent, true};
        const auto start = steady_clock::now();
        EXPECT_EQ(net_wait_readable(sockets, 3, readable, c.wait_ms), c.want);
        const double took = seconds_since(start);
        EXPECT_GE(took, c.at_least_s);
        EXPECT_LT(took, c.below_s);
        EXPECT_FALSE(readable[0]);
        EXPECT_EQ(readable[1], c.want == WaitResult::ready);
        EXPECT_FALSE(readable[2]);
        if (peer.joinable()) {
            peer.join();
        }
    }
    // nothing to wait on, or a closed socket among them: refused, not a wait for ever
    bool readable[2] = {};
    EXPECT_EQ(net_wait_readable(nullptr, 0, readable, -1), WaitResult::failed);
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    const Socket with_closed[2] = {pair.reader, kInvalidSocket};
    EXPECT_EQ(net_wait_readable(with_closed, 2, readable, -1), WaitResult::failed);
}

#if defined(__linux__)
TEST(SocketSpin, LeavesACoreAnotherThreadWants) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int core = 0;
    while (!CPU_ISSET(core, &allowed)) {
        ++core;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    // a thread that computes on the spinner's only core for longer than it
    // takes the spinner to notice, and far shorter than the spin's bound
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        sched_setaffinity(0, sizeof one, &one);
        const auto until = steady_clock::now() + seconds(3);
        while (!stop && steady_clock::now() < until) {
        }
    });
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    std::this_thread::sleep_for(milliseconds(20)); // the busy thread runs
    const auto start = steady_clock::now();
    const SpinResult r = net_spin_readable(pair.reader, 10000000);
    const double took = seconds_since(start);
    stop = true;
    busy.join();
    sched_setaffinity(0, sizeof allowed, &allowed);
    EXPECT_EQ(r, SpinResult::gave_way);
    EXPECT_LT(took, 2.5) << "the spin took turns with the busy thread instead of leaving its core";
}
#endif

// A server's reader on one end of a loopback pair whose spin (20 s) outlasts
// every bound of the cases below, waiting for a frame's first byte for at
// most idle_ms (0: no bound).
struct SpinningReader {
    LoopbackPair pair;
    volatile std::sig_atomic_t stop = 0;
    PeerReader reader{pair.reader, &stop, 20000000};
    explicit SpinningReader(int idle_ms) {
        reader.begin_frame(deadline_after(SteadyClock::now(), idle_ms, PeerWait::idle), 5000, Deadline());
    }
};

// The server's reader: a spin much longer than the wait's deadline or the
// stop flag's slice ends with them, and what arrives meanwhile is read.
TEST(PeerReaderSpin, KeepsTheDeadlinesAndTheStopFlag) {
    {
        SCOPED_TRACE("a byte during the spin is read");
        SpinningReader r(5000);
        ASSERT_TRUE(r.pair.ok());
        std::thread peer = r.pair.send_later("ab", milliseconds(30));
        char buf[2] = {0, 0};
        const auto start = steady_clock::now();
        std::ptrdiff_t got = 0;
        while (got < 2) {
            const std::ptrdiff_t n = r.reader.receive(buf + got, static_cast<std::size_t>(2 - got));
            ASSERT_GT(n, 0);
            got += n;
        }
        EXPECT_LT(seconds_since(start), 4.0);
        EXPECT_EQ(std::string(buf, 2), "ab");
        peer.join();
    }
    {
        SCOPED_TRACE("the idle bound ends the spin");
        const auto start = steady_clock::now();
        SpinningReader r(150);
        ASSERT_TRUE(r.pair.ok());
        char buf[1];
        EXPECT_EQ(r.reader.receive(buf, 1), kNetTimedOut);
        EXPECT_EQ(r.reader.expired(), PeerWait::idle);
        EXPECT_GE(seconds_since(start), 0.15);
        EXPECT_LT(seconds_since(start), 2.0);
    }
    {
        SCOPED_TRACE("the stop flag ends the spin within its slice");
        SpinningReader r(0);
        ASSERT_TRUE(r.pair.ok());
        std::thread raiser([&r] {
            std::this_thread::sleep_for(milliseconds(50));
            r.stop = 1;
        });
        char buf[1];
        const auto start = steady_clock::now();
        EXPECT_EQ(r.reader.receive(buf, 1), kNetTimedOut);
        EXPECT_EQ(r.reader.expired(), PeerWait::stopped);
        EXPECT_LT(seconds_since(start), 2.0);
        raiser.join();
    }
}

// The client: a frame that comes during the spin is received, and a stage
// that stays silent is given up within twice the timeout however long the
// spin.
TEST(StageConnectionSpin, ReceivesDuringTheSpinAndKeepsTheTimeout) {
    net_startup();
    std::uint32_t loopback = 0;
    net_parse_ipv4("127.0.0.1", &loopback);
    Socket listener = net_tcp_socket();
    ASSERT_TRUE(listener != kInvalidSocket && net_bind(listener, loopback, 0) && net_listen(listener, 2));
    const std::uint16_t port = net_local_port(listener);

    StageConnection conn;
    ASSERT_TRUE(conn.open("127.0.0.1", port, 300, 20000000));
    Socket stage = kInvalidSocket;
    ASSERT_EQ(net_accept(listener, &stage, 5000), AcceptResult::accepted);
    const Frame sent = make_frame(FRAME_OUT, 1, 7, "payload");
    std::thread answer([stage, &sent] {
        std::this_thread::sleep_for(milliseconds(50));
        const std::string wire = encode_frame(sent);
        net_send_all(stage, wire.data(), wire.size());
    });
    Frame got;
    auto start = steady_clock::now();
    EXPECT_EQ(conn.receive(&got), ReadStatus::frame);
    EXPECT_LT(seconds_since(start), 4.0);
    EXPECT_EQ(got.type, FRAME_OUT);
    EXPECT_EQ(got.sequence, 7u);
    EXPECT_EQ(got.payload, "payload");
    answer.join();

    // nothing more comes: the receive gives up within twice the timeout
    start = steady_clock::now();
    EXPECT_EQ(conn.receive(&got), ReadStatus::timed_out);
    EXPECT_GE(seconds_since(start), 0.3);
    EXPECT_LT(seconds_since(start), 3.0);
    net_close(stage);
    net_close(listener);
}

} // namespace
