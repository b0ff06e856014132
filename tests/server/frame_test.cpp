// Frame reader and writer: header rules, partial receives, wire layout,
// scatter sends.
#include "byte_order.h"
#include "frame.h"
#include "peer_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

// Delivers bytes at most `chunk` per receive, answering an interruption
// before every receive when asked to, then `at_end` once the bytes are used.
class ScriptedSource : public ByteSource {
public:
    ScriptedSource(std::string bytes, std::size_t chunk, std::ptrdiff_t at_end = kNetClosed, bool interrupt = false)
        : bytes_(std::move(bytes)), chunk_(chunk), at_end_(at_end), interrupt_(interrupt) {}

    std::ptrdiff_t receive(void * buf, std::size_t len) override {
        ++calls;
        // The assignment flips the flag on each call, so with interrupt_ set the first call is
        // interrupted, the second goes on to the data, the third is interrupted again. No bytes
        // are consumed by an interrupted call.
        if (interrupt_ && (interrupted_ = !interrupted_)) {
            return kNetInterrupted;
        }
        if (pos_ >= bytes_.size()) {
            return at_end_;
        }
        // The smallest of three limits: the caller's room, the scripted chunk and what is left.
        // With 42 bytes and a chunk of 7, a caller with room for 32 gets 7.
        std::size_t n = std::min({len, chunk_, bytes_.size() - pos_});
        std::memcpy(buf, bytes_.data() + pos_, n);
        pos_ += n;
        return static_cast<std::ptrdiff_t>(n);
    }

    // Counts interrupted calls and calls after the end too, not just those that deliver bytes.
    int calls = 0;

private:
    std::string bytes_;
    std::size_t chunk_;
    std::ptrdiff_t at_end_;
    bool interrupt_;
    bool interrupted_ = false;
    std::size_t pos_ = 0;
};

struct ReadOutcome {
    ReadStatus status;
    std::string error;
    Frame frame;
};

ReadOutcome read_all(ByteSource & src) {
    ReadOutcome r;
    const char * err = "";
    r.status = read_frame(src, &r.frame, &err);
    // The message is kept only for a failure, so tests can expect an empty error for both a frame
    // and a clean close.
    r.error = r.status == ReadStatus::failed ? err : "";
    return r;
}

ReadOutcome read_bytes(const std::string & wire) {
    // One more than the size lets a single receive hand over all the caller has room for, and
    // keeps the chunk above zero even for an empty wire.
    ScriptedSource src(wire, wire.size() + 1);
    return read_all(src);
}

// Each case changes one byte of a valid frame, so a refusal can only come from that byte. The type
// cases probe both ends of the range: 0 and 13 are refused, 10 and 12 accepted.
TEST(FrameReader, HeaderRules) {
    const std::string good = encode_frame(make_frame(FRAME_HELLO, 7, 3, "{}"));
    struct Case {
        const char * name;
        std::size_t offset;
        unsigned char value;
        bool accepted;
    } cases[] = {
        {"magic", 0, 'X', false},      {"version 2", 4, 2, false},   {"version 0", 4, 0, false},
        {"type 0", 5, 0, false},       {"type 13", 5, 13, false},    {"type 10", 5, 10, true},
        {"type 12", 5, 12, true},      {"reserved 6", 6, 1, false},  {"reserved 7", 7, 1, false},
        {"reserved 28", 28, 1, false}, {"reserved 29", 29, 1, false}, {"reserved 30", 30, 0x80, false},
        {"reserved 31", 31, 1, false},
    };
    for (const Case & c : cases) {
        std::string wire = good;
        wire[c.offset] = static_cast<char>(c.value);
        ReadOutcome r = read_bytes(wire);
        if (c.accepted) {
            EXPECT_EQ(r.status, ReadStatus::frame) << c.name;
            EXPECT_EQ(r.frame.type, c.value) << c.name;
        } else {
            EXPECT_EQ(r.status, ReadStatus::failed) << c.name;
            EXPECT_EQ(r.error, "malformed frame header") << c.name;
        }
    }
}

TEST(FrameReader, PayloadLengthLimit) {
    std::string wire = encode_frame(make_frame(FRAME_FEED, 1, 0, ""));
    // Only the length field is raised; no payload bytes follow. The error must be the header's and
    // not "truncated frame", which shows the length is judged before the payload is awaited.
    put_be64(reinterpret_cast<unsigned char *>(&wire[kHeaderPayloadLength]), kMaxPayload + 1);
    ReadOutcome over = read_bytes(wire);
    EXPECT_EQ(over.status, ReadStatus::failed);
    EXPECT_EQ(over.error, "malformed frame header");

    // The limit itself is allowed: exactly kMaxPayload bytes must be read whole.
    ReadOutcome at_limit = read_bytes(encode_frame(make_frame(FRAME_FEED, 1, 0, std::string(kMaxPayload, 'p'))));
    ASSERT_EQ(at_limit.status, ReadStatus::frame);
    EXPECT_EQ(at_limit.frame.payload.size(), kMaxPayload);
}

TEST(FrameReader, OneBytePerReceiveWithInterruptions) {
    // The eight different bytes of the session id would expose a swapped byte order. The sequence
    // stays below 2^32 because the wire carries only its low 32 bits, so it can be compared whole
    // after the trip.
    const Frame sent = make_frame(FRAME_OPEN, 0x0102030405060708ULL, 0xfffffffeULL, "{\"first_position\":3}");
    ScriptedSource src(encode_frame(sent), 1, kNetClosed, /*interrupt=*/true);
    ReadOutcome r = read_all(src);
    ASSERT_EQ(r.status, ReadStatus::frame);
    EXPECT_EQ(r.frame.type, sent.type);
    EXPECT_EQ(r.frame.session_id, sent.session_id);
    EXPECT_EQ(r.frame.sequence, sent.sequence);
    EXPECT_EQ(r.frame.payload, sent.payload);
    // Every byte costs two calls, one interrupted and one delivering. The 32-byte header and
    // 20-byte payload make 52 bytes, hence at least 104 calls.
    EXPECT_GE(src.calls, 2 * int(kFrameHeaderSize + sent.payload.size()));
}

TEST(FrameReader, EndsAndBreaks) {
    // The wire is 42 bytes, a 32-byte header and 10 of payload. A cut at 31 lacks the header's
    // last byte, one at 32 has the header but no payload, and one at 40 lacks two payload bytes.
    // Only an orderly close before the first byte counts as closed; any other early end is a
    // truncated frame.
    const std::string wire = encode_frame(make_frame(FRAME_FEED, 9, 1, "0123456789"));
    struct Case {
        const char * name;
        std::string bytes;
        std::ptrdiff_t at_end;
        ReadStatus status;
        const char * error;
    } cases[] = {
        {"close before header", "", kNetClosed, ReadStatus::closed, ""},
        {"failure before header", "", kNetFailed, ReadStatus::failed, "truncated frame"},
        {"close inside header", wire.substr(0, 31), kNetClosed, ReadStatus::failed, "truncated frame"},
        {"failure inside header", wire.substr(0, 5), kNetFailed, ReadStatus::failed, "truncated frame"},
        {"close inside payload", wire.substr(0, 40), kNetClosed, ReadStatus::failed, "truncated frame"},
        {"failure inside payload", wire.substr(0, 32), kNetFailed, ReadStatus::failed, "truncated frame"},
        {"whole frame then close", wire, kNetClosed, ReadStatus::frame, ""},
    };
    for (const Case & c : cases) {
        // Chunks of 7 spread the 32-byte header over at least five receives, so the early ends are
        // met after partial reads.
        ScriptedSource src(c.bytes, 7, c.at_end);
        ReadOutcome r = read_all(src);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
    }
}

TEST(FrameReader, FramesFollowOneAnother) {
    const std::string wire = encode_frame(make_frame(FRAME_HELLO, 1, 0, "{}")) + encode_frame(make_frame(FRAME_DONE, 2, 5, ""));
    ScriptedSource src(wire, 5);
    // The three reads share one source and run left to right. Chunks of 5 do not line up with the
    // first frame's 34 bytes, so a reader that took bytes beyond its frame would spoil the second.
    ReadOutcome a = read_all(src), b = read_all(src), c = read_all(src);
    EXPECT_EQ(a.status, ReadStatus::frame);
    EXPECT_EQ(a.frame.payload, "{}");
    ASSERT_EQ(b.status, ReadStatus::frame);
    EXPECT_EQ(b.frame.type, FRAME_DONE);
    EXPECT_EQ(b.frame.sequence, 5u);
    EXPECT_TRUE(b.frame.payload.empty());
    EXPECT_EQ(c.status, ReadStatus::closed);
}

TEST(FrameWriter, WireLayout) {
    const std::string wire = encode_frame(make_frame(FRAME_REFUSED, 0x1122334455667788ULL, (1ULL << 32) + 5, "ab"));
    const unsigned char expected[] = {
        'F', 'D', 'S', 'P', 1, 10, 0, 0,                  // magic, version, type, reserved
        0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,   // session id
        0, 0, 0, 5,                                        // low 32 bits of the sequence
        0, 0, 0, 0, 0, 0, 0, 2,                            // payload length
        0, 0, 0, 0,                                        // reserved
        'a', 'b'};
    // The size must be asserted first, since memcmp below reads sizeof expected bytes from the
    // wire.
    ASSERT_EQ(wire.size(), sizeof expected);
    EXPECT_EQ(0, std::memcmp(wire.data(), expected, sizeof expected));

    const std::string empty = encode_frame(make_frame(FRAME_DONE, 1, 0, ""));
    EXPECT_EQ(empty.size(), 32u);
    // The length field starts at offset 20, after 8 bytes of magic, version, type and reserved, 8
    // of session id and 4 of sequence.
    EXPECT_EQ(get_be64(reinterpret_cast<const unsigned char *>(empty.data()) + 20), 0u);
}

// Two connected sockets: a socket pair, or on Windows (which has none) a
// loopback connection.
bool connected_pair(Socket sv[2]) {
#ifdef _WIN32
    net_startup();
    std::uint32_t loopback = 0;
    net_parse_ipv4("127.0.0.1", &loopback);
    Socket listener = net_tcp_socket();
    bool ok = net_bind(listener, loopback, 0) && net_listen(listener, 1);
    // The connect can finish before the accept because the listening socket queues the connection,
    // so one thread can do both in turn.
    sv[0] = ok ? net_connect("127.0.0.1", net_local_port(listener)) : kInvalidSocket;
    ok = sv[0] != kInvalidSocket && net_accept(listener, &sv[1], 5000) == AcceptResult::accepted;
    net_close(listener);
    return ok;
#else
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        return false;
    }
    sv[0] = fds[0];
    sv[1] = fds[1];
    return true;
#endif
}

TEST(FrameWriter, SendToGonePeerFailsWithoutSignal) {
    Socket sv[2];
    ASSERT_TRUE(connected_pair(sv));
    const Frame f = make_frame(FRAME_OUT, 1, 0, std::string(1 << 20, 'x'));
    // A send that succeeds while the peer is open shows that the later failure comes from the
    // closed end.
    ASSERT_TRUE(send_frame(sv[0], make_frame(FRAME_DONE, 1, 0, "")));
    net_close(sv[1]);
    // Without MSG_NOSIGNAL this would end the test process with SIGPIPE.
    EXPECT_FALSE(send_frame(sv[0], f));
    net_close(sv[0]);
}

TEST(FrameWriter, ScatterSendArrivesWholeThroughPartialSends) {
    Socket sv[2];
    ASSERT_TRUE(connected_pair(sv));
    // More slices than one call takes, empty ones among them, and one far
    // larger than the socket's buffer: sends end inside slices and wait for
    // room, and every byte must still arrive once and in order.
    std::string big(3 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        // The pattern repeats every 251 bytes, a prime, so a lost or repeated block of a
        // power-of-two size shifts the contents and shows in the comparison.
        big[i] = static_cast<char>(i * 7 % 251);
    }
    const std::string pieces[] = {std::string(32, 'H'), "", big, "small", "", "end"};
    std::vector<NetSlice> slices;
    std::string expected;
    // The slices point into the strings of pieces, so the loop must take references: a copy would
    // be gone before the send.
    for (const std::string & p : pieces) {
        slices.push_back(NetSlice{p.data(), p.size()});
        expected += p;
    }

    std::string received;
    // Reading needs its own thread, because the sender has to wait for room until someone drains
    // the socket.
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let the buffer fill
        std::vector<char> buf(4096 + 17);
        while (received.size() < expected.size()) {
            const std::ptrdiff_t n = net_recv(sv[1], buf.data(), buf.size());
            if (n <= 0 && n != kNetInterrupted) {
                break;
            }
            // An interrupted receive is clamped to zero bytes; a negative count cast to size_t
            // would become a huge length.
            received.append(buf.data(), static_cast<std::size_t>(std::max<std::ptrdiff_t>(n, 0)));
        }
    });
    const volatile std::sig_atomic_t stop = 0;
    // Starts at a value other than the expected one, so none at the end proves that send_within
    // set it.
    PeerWait why = PeerWait::stopped;
    const bool sent = send_within(sv[0], slices.data(), slices.size(), 10000, &stop, &why);
    // The reader owns received until it is joined; the checks below may read it only after that.
    reader.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(why, PeerWait::none);
    ASSERT_EQ(received.size(), expected.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 3 MiB.
    EXPECT_TRUE(received == expected);
    net_close(sv[0]);
    net_close(sv[1]);
}

#ifdef _WIN32
TEST(SocketLayer, AcceptErrorsOfOnePendingConnectionAreNotFatal) {
    // Windows Sockets' errors of a connection that went before it was taken.
    for (int err : {WSAECONNRESET, WSAECONNABORTED, WSAENETUNREACH, WSAEHOSTUNREACH}) {
        EXPECT_TRUE(net_accept_error_is_per_connection(err)) << err;
    }
    // Failures of the listening socket or of the process end the accept loop.
    for (int err : {WSAEBADF, WSAEINVAL, WSAENOTSOCK, WSAEFAULT, WSAEMFILE, WSAENOBUFS, WSAENETDOWN, WSANOTINITIALISED}) {
        // The error number is printed on failure, as one loop covers the whole list.
        EXPECT_FALSE(net_accept_error_is_per_connection(err)) << err;
    }
}
#else
TEST(SocketLayer, AcceptErrorsOfOnePendingConnectionAreNotFatal) {
    // Errors Linux passes on from a pending connection: the listener is fine.
    for (int err : {ECONNABORTED, EPROTO, ENETDOWN, ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP,
                    ENETUNREACH, EPERM}) {
        EXPECT_TRUE(net_accept_error_is_per_connection(err)) << err;
    }
    // Failures of the listening socket or of the process end the accept loop.
    for (int err : {EBADF, EINVAL, ENOTSOCK, EFAULT, EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
        // Running out of descriptors, as with EMFILE or ENFILE, is not tied to one client, so
        // taking the next connection would not get past it.
        EXPECT_FALSE(net_accept_error_is_per_connection(err)) << err;
    }
}
#endif

} // namespace
