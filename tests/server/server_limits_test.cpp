// The stage server against broken and hostile clients: time bounds that cut
// off a stalled connection so the next client is served, a stop signal that
// ends a connection in progress, abandoned sessions that expire, a bounded
// refusal log, and the optional access key. The bounds are set small from
// the command line so the cases run in well under a second each.
#include "access_key_cases.h"
#include "file_text.h"
#include "loopback_dial.h"
#include "refusal_log.h"
#include "scratch_dir.h"
#include "stage_server_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>

namespace {


using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A client with a small receive buffer that stops reading when told: the
// server's replies pile up until its sends block.
class NonReader {
public:
    ~NonReader() {
        if (sock_ != kInvalidSocket) {
            net_close(sock_);
        }
    }
    bool connect(int port) {
        sock_ = dial_loopback(port, /*small_receive_buffer =*/ true);
        return sock_ != kInvalidSocket;
    }
    bool send(const Frame & f) {
        const std::string w = encode_frame(f);
        return net_send_all(sock_, w.data(), w.size());
    }
    // Sends f again and again (at most max_frames times) until the server
    // has taken nothing for stall_ms or has closed the connection: it stops
    // reading only while a send of its own is blocked, and closes when that
    // send has waited too long. How much it takes before that depends on the
    // platform's socket buffers (a client's send buffer may hold all that a
    // stall leaves unread), so the flood is not a fixed count. False when the
    // server took every frame.
    bool send_until_stalled(const Frame & f, int max_frames, int stall_ms) {
        const std::string w = encode_frame(f);
        for (int i = 0; i < max_frames; ++i) {
            for (std::size_t sent = 0; sent < w.size();) {
                const std::ptrdiff_t n = net_send_nowait(sock_, w.data() + sent, w.size() - sent);
                if (n >= 0) {
                    sent += static_cast<std::size_t>(n);
                    continue;
                }
                if (n == kNetInterrupted) {
                    continue;
                }
                if (n != kNetTimedOut) {
                    return true; // the server closed the connection
                }
                if (net_wait(sock_, /*for_write =*/ true, stall_ms) != WaitResult::ready) {
                    return true; // the server stopped reading
                }
            }
        }
        return false; // never stalled
    }
    Frame call(const Frame & f) {
        EXPECT_TRUE(send(f));
        SocketSource src(sock_);
        Frame r;
        const char * error = nullptr;
        EXPECT_EQ(read_frame(src, &r, &error), ReadStatus::frame);
        return r;
    }

private:
    Socket sock_ = kInvalidSocket;
};

// Greets, opens session 12 and feeds 40 positions; then asks for all of
// them again and again without reading a byte, until the server stops
// reading (its send is blocked).
void flood_without_reading(NonReader & c, const std::string & hash) {
    ASSERT_EQ(c.call(hello_frame(1, hash, 0, 2, 64)).type, FRAME_HELLO_ACK);
    ASSERT_EQ(c.call(make_frame(FRAME_OPEN, 12, 0, "{}")).type, FRAME_OPEN_ACK);
    for (std::uint64_t s = 0; s < 40; ++s) {
        ASSERT_EQ(c.call(feed_frame(12, s, test_vector(s))).type, FRAME_OUT);
    }
    // each RESUME asks for 40 OUTs again: 100000 of them are gigabytes
    ASSERT_TRUE(c.send_until_stalled(resume_frame(12, -1), 100000, 200));
}

// Reads log lines until none comes for quiet_ms; returns the last one.
std::string last_line_before_quiet(ServerProcess & server, int quiet_ms) {
    std::string line, last;
    while (server.next_line(&line, quiet_ms)) {
        last = line;
    }
    return last;
}

class StageLimitsTest : public StageServerTest {};

TEST_F(StageLimitsTest, StalledClientsAreCutOffAndTheNextIsServed) {
    start(0, 2, {"--greet-timeout", "0.6", "--frame-timeout", "0.2", "--idle-timeout", "0.4"});
    const std::string half_header = encode_frame(make_frame(FRAME_HELLO, 4, 9, "{}")).substr(0, 20);
    std::string big_header = encode_frame(make_frame(FRAME_HELLO, 4, 9, ""));
    put_be64(reinterpret_cast<unsigned char *>(&big_header[kHeaderPayloadLength]), kMaxPayload);
    struct Stall {
        const char * name;
        std::function<void(StagePeer &)> act; // what the client does before it stalls
        std::string timeout;                  // the line logged when the bound runs out
        std::vector<std::string> then;        // lines between it and DISCONNECT
    } cases[] = {
        {"silent", [](StagePeer &) {}, "TIMEOUT kind=greet limit_ms=600", {}},
        {"refused HELLOs do not extend the greeting",
         [&](StagePeer & p) {
             // One every 100 ms, each answered, for longer than the bound: it
             // ends anyway (the loop stops when the server closes).
             Frame refused;
             for (int i = 0; i < 20 && p.conn.send(make_frame(FRAME_HELLO, 1, 2, "{}")) &&
                             p.conn.receive(&refused) == ReadStatus::frame;
                  ++i) {
                 EXPECT_EQ(refused.type, FRAME_REFUSED);
                 sleep_ms(100);
             }
         },
         "TIMEOUT kind=greet limit_ms=600", {}},
        {"half a header", [&](StagePeer & p) { ASSERT_TRUE(p.conn.send_bytes(half_header)); },
         "TIMEOUT kind=frame limit_ms=200", {}},
        {"16 MiB announced, none sent", [&](StagePeer & p) { ASSERT_TRUE(p.conn.send_bytes(big_header)); },
         "TIMEOUT kind=frame limit_ms=200", {}},
        {"greeted, then silent", [&](StagePeer & p) { p.greet(hash, 0, 2, 1); }, "TIMEOUT kind=idle limit_ms=400",
         {}},
        {"greeted with a session, then silent",
         [&](StagePeer & p) {
             p.greet(hash, 0, 2, 1);
             p.open(33);
             p.feed(33, 0, 0);
         },
         "TIMEOUT kind=idle limit_ms=400", {"DROP session=33 retained feeds=1 seqs=0..0"}},
    };
    for (const Stall & c : cases) {
        SCOPED_TRACE(c.name);
        StagePeer staller, next;
        const auto connected = Clock::now();
        connect(staller);
        // The next client waits in the backlog with its HELLO already sent.
        ASSERT_TRUE(next.connect(server.port));
        ASSERT_TRUE(next.conn.send(hello_frame(2, hash, 0, 2, 64)));
        c.act(staller);
        std::string line;
        ASSERT_TRUE(server.wait_for_line("TIMEOUT ", &line));
        EXPECT_EQ(line, c.timeout);
        expect_log(c.then);
        expect_log({"DISCONNECT", "CONNECT", "HELLO ok session=2"});
        EXPECT_GE(ms_since(connected), c.timeout.find("greet") != std::string::npos ? 600 : 200);
        Frame none;
        EXPECT_EQ(staller.conn.receive(&none), ReadStatus::closed) << "a timeout sends nothing";
        EXPECT_EQ(next.receive().type, FRAME_HELLO_ACK);
        next.conn.close();
        expect_log({"DISCONNECT"});
    }

    // A client that is slow but never silent for the idle bound keeps its
    // connection: each frame starts the bound again. Its frames come 100 ms
    // apart for 1 s, two and a half bounds in all, which leaves each gap 300 ms
    // for the round trip and the log line on a loaded machine.
    StagePeer steady;
    connect(steady);
    greet(steady, 3);
    ASSERT_EQ(steady.call(resume_frame(33, -1)).type, FRAME_RESUME_ACK);
    steady.receive(); // OUT 0 again
    expect_log({"RESUME session=33 last_contiguous=0 replayed=1"});
    for (std::uint64_t s = 1; s <= 10; ++s) {
        sleep_ms(100);
        feed_logged(steady, 33, s, s);
    }
}

TEST_F(StageLimitsTest, ClientThatDoesNotReadIsCutOff) {
    start(0, 2, {"--send-timeout", "0.3"});
    NonReader c;
    ASSERT_TRUE(c.connect(server.port));
    flood_without_reading(c, hash);
    std::string line;
    ASSERT_TRUE(server.wait_for_line("TIMEOUT ", &line));
    EXPECT_EQ(line, "TIMEOUT kind=send limit_ms=300");
    expect_log({"DROP session=12 retained feeds=40 seqs=0..39", "DISCONNECT"});
    // The session was only detached: the next client takes it up.
    StagePeer next;
    connect(next);
    greet(next, 2);
    expect_resume_replays_the_last(next, 12, 40);
}

TEST(StageServerStop, SignalEndsAConnectionInProgress) {
    struct Case {
        const char * name;
        int signal;
        // What the client does before the signal, on a connection of its own.
        std::function<void(const std::string & hash, int port)> act;
        std::vector<std::string> last_lines; // the log's end
    };
    StagePeer p;
    NonReader c;
    const Case cases[] = {
        {"silent before HELLO", SIGTERM, [&](const std::string &, int port) { ASSERT_TRUE(p.connect(port)); },
         {"DISCONNECT", "STOP"}},
        {"half a frame read", SIGINT,
         [&](const std::string &, int port) {
             ASSERT_TRUE(p.connect(port));
             ASSERT_TRUE(p.conn.send_bytes(encode_frame(make_frame(FRAME_HELLO, 4, 9, "{}")).substr(0, 36)));
         },
         {"DISCONNECT", "STOP"}},
        {"greeted with a session", SIGTERM,
         [&](const std::string & hash, int port) {
             ASSERT_TRUE(p.connect(port));
             p.greet(hash, 0, 2, 1);
             p.open(5);
             p.feed(5, 0, 0);
         },
         {"DROP session=5 retained feeds=1 seqs=0..0", "DISCONNECT", "STOP"}},
        {"blocked sending to a client that does not read", SIGINT,
         [&](const std::string & hash, int port) {
             ASSERT_TRUE(c.connect(port));
             flood_without_reading(c, hash);
         },
         {"DROP session=12 retained feeds=40 seqs=0..39", "DISCONNECT", "STOP"}},
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        ServerProcess server; // the long default bounds: only the signal ends the connection
        ASSERT_TRUE(server.start_stage(test_model("tiny-llama.gguf"), 0, 2));
        k.act(server.model_hash(), server.port);
        // Wait until the server has taken in all it will (the flood blocks it).
        ASSERT_FALSE(last_line_before_quiet(server, 300).empty());
        const auto signalled = Clock::now();
        if (!server.send_signal(k.signal) && kOnWindows) {
            GTEST_SKIP() << kNoConsole;
        }
        EXPECT_EQ(server.wait_exit(5000), 0);
        EXPECT_LT(ms_since(signalled), 1000);
        std::vector<std::string> lines;
        std::string line;
        while (server.next_line(&line, 100)) {
            lines.push_back(line);
        }
        EXPECT_EQ(lines, k.last_lines);
    }
}

TEST_F(StageLimitsTest, AbandonedSessionExpiresAndTheSlotIsFree) {
    start(0, 2, {"--session-expiry", "0.5"});
    {
        StagePeer crashed;
        connect(crashed);
        greet(crashed);
        open_session(crashed, 8);
        for (std::uint64_t s = 0; s < 3; ++s) {
            feed_logged(crashed, 8, s, 5 + s);
        }
    }
    expect_log({"DROP session=8 retained feeds=3 seqs=0..2", "DISCONNECT"});

    StagePeer p;
    connect(p);
    greet(p, 2);
    expect_refused(p, make_frame(FRAME_OPEN, 9, 0, "{}"), "BUSY", "stage already holds session 8; DONE it or RESUME it");
    sleep_ms(600);
    // The expiry frees the engine's sequence too: position 0 does not
    // continue the abandoned positions 5..7, and is accepted.
    p.open(9);
    expect_log({"EXPIRE session=8 feeds=3 seqs=0..2", "OPEN session=9 first_position=0"});
    feed_logged(p, 9, 0, 0);
    expect_refused(p, resume_frame(8, -1), "UNKNOWN_SESSION", "stage holds no session 8");

    // An attached session never expires, however long its client pauses.
    sleep_ms(600);
    feed_logged(p, 9, 1, 1);
    // Taken up again within the bound, it lives on.
    p.conn.close();
    expect_log({"DROP session=9 retained feeds=2 seqs=0..1", "DISCONNECT"});
    StagePeer back;
    connect(back);
    greet(back, 3);
    ASSERT_EQ(back.call(resume_frame(9, 1)).type, FRAME_RESUME_ACK);
    expect_log({"RESUME session=9 last_contiguous=1 replayed=0"});
    sleep_ms(600);
    feed_logged(back, 9, 2, 2);
}

TEST_F(StageLimitsTest, RefusalFloodIsLoggedInPart) {
    start();
    StagePeer p;
    connect(p);
    const int flood = RefusalLog::kBurst + 25;
    for (int i = 0; i < flood; ++i) {
        ASSERT_TRUE(p.conn.send(make_frame(FRAME_OUT, 1, static_cast<std::uint64_t>(i), "")));
    }
    // Every frame is still answered; only the log is bounded.
    for (int i = 0; i < flood; ++i) {
        Frame r = p.receive();
        ASSERT_EQ(r.type, FRAME_REFUSED);
        ASSERT_EQ(r.sequence, static_cast<std::uint64_t>(i));
    }
    for (int i = 0; i < RefusalLog::kBurst; ++i) {
        std::string line;
        ASSERT_TRUE(server.next_line(&line));
        ASSERT_EQ(line, "REFUSED code=BAD_FRAME msg=frame type is not a client->stage frame") << i;
    }
    if (server.send_signal(SIGTERM)) {
        expect_log({"DISCONNECT", "SUPPRESSED refused=25", "STOP"});
        return;
    }
    ASSERT_TRUE(kOnWindows) << "the stop signal could not be sent";
    // Without a stop event the count comes once the window has passed.
    p.conn.close();
    expect_log({"DISCONNECT"});
    std::string line;
    ASSERT_TRUE(server.next_line(&line, 1000 * static_cast<int>(RefusalLog::kWindow.count()) + 5000));
    EXPECT_EQ(line, "SUPPRESSED refused=25");
}

TEST_F(StageLimitsTest, AccessKeyIsRequiredInHello) {
    const std::string key = "k3y-0123456789abcdef";
    const ScratchDir dir;
    ASSERT_TRUE(write_file(dir.file("stage.key"), key + "\n"));
    start(0, 2, {"--key-file", dir.file("stage.key")});
    const std::string good = hello_frame(1, hash, 0, 2, 64, key).payload;
    auto hello_with = [&](const std::string & member) {
        return make_frame(FRAME_HELLO, 1, 4, hello_body(hash, "0", "2").insert(1, member));
    };
    struct Case {
        std::string name;
        Frame hello;
        std::string message;
    };
    std::vector<Case> cases = {
        {"no key", hello_frame(1, hash, 0, 2, 64), "stage requires an access key"},
        {"no key, wrong stage", make_frame(FRAME_HELLO, 1, 4, "{}"), "stage requires an access key"},
        {"key as a number", hello_with("\"access_key\":5,"), "access key does not match"},
    };
    for (const WrongKey & wrong : wrong_keys(key)) {
        cases.push_back({wrong.name, hello_frame(1, hash, 0, 2, 64, wrong.presented), "access key does not match"});
    }
    StagePeer p;
    connect(p);
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused(p, c.hello, "ACCESS_DENIED", c.message);
    }
    // Session requests still need the greeting the key opens.
    expect_refused(p, make_frame(FRAME_OPEN, 3, 5, "{}"), "BAD_STATE", "OPEN before HELLO");
    Frame ack = p.call(make_frame(FRAME_HELLO, 1, 0, good));
    ASSERT_EQ(ack.type, FRAME_HELLO_ACK) << describe_reply(ack);
    EXPECT_EQ(ack.payload, "{\"model_hash\":\"" + hash +
                               "\",\"layer_from\":0,\"layer_to\":2,\"dtype\":\"float32\",\"hidden_size\":64,"
                               "\"accepted\":true}");
    expect_log({"HELLO ok session=1"});
    // The log names the refusal, never the key.
}

TEST_F(StageLimitsTest, WithoutAKeyFileAKeyInHelloIsIgnored) {
    start();
    StagePeer p;
    connect(p);
    Frame ack = p.call(hello_frame(1, hash, 0, 2, 64, "whatever-the-client-has"));
    EXPECT_EQ(ack.type, FRAME_HELLO_ACK) << describe_reply(ack);
    expect_log({"HELLO ok session=1"});
}

} // namespace
