// A client's connection to a stage gives up on a stage that stops taking
// bytes, or never takes the connection, as on one that stops answering:
// --io-timeout bounds connecting and sends too. A stage that answers while
// the client still sends (chunks in flight) blocks no send.
#include "stage_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// A loopback listener on a port of its own. As a stage that never accepts:
// the system completes the connections its queue holds, and nobody ever
// reads from them; once the queue is full, further connections are not
// answered at all.
struct StageListener {
    explicit StageListener(int backlog = 4) {
        net_startup();
        std::uint32_t loopback = 0;
        net_parse_ipv4("127.0.0.1", &loopback);
        listener = net_tcp_socket();
        if (listener != kInvalidSocket && net_bind(listener, loopback, 0) && net_listen(listener, backlog)) {
            port = net_local_port(listener);
        }
    }
    ~StageListener() { close(); }
    // Resets the pending connection, which ends a send blocked on it.
    void close() {
        net_close(listener);
        listener = kInvalidSocket;
    }

    Socket listener = kInvalidSocket;
    std::uint16_t port = 0;
};

TEST(StageConnectionTimeout, SendsAndReceivesGiveUpOnAStageThatDoesNotTakePart) {
    using namespace std::chrono;
    StageListener stage;
    ASSERT_NE(stage.port, 0);
    StageConnection conn;
    ASSERT_TRUE(conn.open("127.0.0.1", stage.port, 300));

    // nothing comes back: the receive ends at the bound
    const auto start = steady_clock::now();
    Frame reply;
    EXPECT_EQ(conn.receive(&reply), ReadStatus::timed_out);
    EXPECT_LT(steady_clock::now() - start, seconds(10));
    EXPECT_FALSE(conn.is_open());

    // more bytes than any socket buffers hold: the send ends at the bound too
    ASSERT_TRUE(conn.open("127.0.0.1", stage.port, 300));
    const std::string flood(64u << 20, 'x');
    std::future<bool> sent = std::async(std::launch::async, [&] { return conn.send_bytes(flood); });
    const bool ended = sent.wait_for(seconds(10)) == std::future_status::ready;
    if (!ended) {
        stage.close(); // unblocks the send, so the test can end
    }
    EXPECT_TRUE(ended) << "a send to a stage that does not read did not give up within 10 s";
    EXPECT_FALSE(sent.get());
}

TEST(StageConnectionTimeout, AConnectionThatIsNotTakenGivesUp) {
    using namespace std::chrono;
    StageListener stage(0); // a queue of one connection (or none)
    ASSERT_NE(stage.port, 0);
    std::vector<std::unique_ptr<StageConnection>> queued;
    for (int i = 0; i < 8; ++i) {
        queued.emplace_back(new StageConnection());
        StageConnection * conn = queued.back().get();
        std::future<bool> opened =
            std::async(std::launch::async, [&] { return conn->open("127.0.0.1", stage.port, 300); });
        if (opened.wait_for(seconds(10)) != std::future_status::ready) {
            stage.close(); // refuses the attempt, so the test can end
            FAIL() << "connection " << i << " to a full queue did not give up within 10 s";
        }
        if (!opened.get()) {
            return; // given up within the bound
        }
    }
    FAIL() << "a listener that accepts nothing took 8 connections";
}

// A stage that answers earlier requests while the client still sends (two
// chunks in flight) must not block the client's send: the answers are taken
// in and read afterwards, in order. Here the peer writes 8 MiB before it
// reads anything; a send that only waited for room would never end.
TEST(StageConnectionInFlight, ASendTakesInWhatTheStageWritesMeanwhile) {
    StageListener stage(1);
    ASSERT_NE(stage.port, 0);
    const int frames = 128;
    const std::size_t request = 8u << 20;
    auto payload = [](int i) { return std::string(64 * 1024, static_cast<char>('a' + i % 26)); };
    std::size_t peer_read = 0;
    std::thread peer([&] {
        Socket c = kInvalidSocket;
        if (net_accept(stage.listener, &c, 10000) != AcceptResult::accepted) {
            return;
        }
        for (int i = 0; i < frames; ++i) {
            send_frame(c, make_frame(FRAME_OUT, 1, static_cast<std::uint64_t>(i), payload(i)));
        }
        std::string buf(1 << 16, '\0');
        while (peer_read < request) {
            const std::ptrdiff_t n = net_recv(c, &buf[0], buf.size());
            if (n <= 0) {
                break;
            }
            peer_read += static_cast<std::size_t>(n);
        }
        net_close(c);
    });
    StageConnection conn;
    ASSERT_TRUE(conn.open("127.0.0.1", stage.port, 20000));
    EXPECT_TRUE(conn.send_bytes(std::string(request, 'x')));
    for (int i = 0; i < frames; ++i) {
        Frame f;
        ASSERT_EQ(conn.receive(&f), ReadStatus::frame) << "frame " << i;
        EXPECT_EQ(f.sequence, static_cast<std::uint64_t>(i));
        EXPECT_EQ(f.payload, payload(i));
    }
    peer.join();
    EXPECT_EQ(peer_read, request);
}

// As in a prompt with chunks in flight: each send takes in the answers to
// the request before it while the client reads only the answers of the one
// before that. What the connection holds stays about two rounds of answers,
// however many rounds pass (the bytes already read are let go).
TEST(StageConnectionInFlight, WhatASendTookInIsLetGoOnceRead) {
    StageListener stage(1);
    ASSERT_NE(stage.port, 0);
    const int rounds = 8, frames = 64;
    const std::size_t frame_bytes = 128 * 1024, round_bytes = frames * frame_bytes, request = 16u << 20;
    std::thread peer([&] {
        Socket c = kInvalidSocket;
        if (net_accept(stage.listener, &c, 10000) != AcceptResult::accepted) {
            return;
        }
        std::string buf(1 << 16, '\0');
        for (int r = 0; r < rounds; ++r) {
            // the answers of round r, then its request
            for (int i = 0; i < frames; ++i) {
                const std::uint64_t seq = static_cast<std::uint64_t>(r * frames + i);
                send_frame(c, make_frame(FRAME_OUT, 1, seq, std::string(frame_bytes, static_cast<char>('a' + r))));
            }
            for (std::size_t got = 0; got < request;) {
                const std::ptrdiff_t n = net_recv(c, &buf[0], std::min(buf.size(), request - got));
                if (n <= 0) {
                    net_close(c);
                    return;
                }
                got += static_cast<std::size_t>(n);
            }
        }
        net_close(c);
    });
    StageConnection conn;
    ASSERT_TRUE(conn.open("127.0.0.1", stage.port, 20000));
    std::size_t most_held = 0;
    std::uint64_t next = 0;
    for (int r = 0; r <= rounds; ++r) {
        if (r < rounds) {
            ASSERT_TRUE(conn.send_bytes(std::string(request, 'x'))) << "round " << r;
        }
        for (int i = 0; r > 0 && i < frames; ++i) { // the answers of the round before
            Frame f;
            ASSERT_EQ(conn.receive(&f), ReadStatus::frame) << "round " << r << ", frame " << i;
            ASSERT_EQ(f.sequence, next++);
            ASSERT_EQ(f.payload, std::string(frame_bytes, static_cast<char>('a' + r - 1)));
        }
        most_held = std::max(most_held, conn.held_bytes());
    }
    peer.join();
    EXPECT_GT(most_held, 0u) << "no send took anything in: the test shows nothing";
    EXPECT_LE(most_held, 3 * round_bytes) << "the connection keeps answers it has read";
}

} // namespace
