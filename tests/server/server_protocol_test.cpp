// The stage protocol against the real qor-stage-server on generated models:
// the refusal catalogue, HELLO, OPEN/DONE, FEED, RESUME, TRUNCATE, framing
// failures, one client at a time, and the log lines.
#include "stage_server_fixture.h"

#include "qor_trainer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#ifdef _WIN32
#include <winsock2.h>
// Winsock and POSIX name the same half-close constant differently. Shutting down the write side
// lets a test end its byte stream and still read the server's answer on the same socket.
constexpr int kShutWrite = SD_SEND;
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
constexpr int kShutWrite = SHUT_WR;
#endif

namespace {

// The text padded with blanks (which JSON allows after the object) to `size` bytes.
std::string padded(std::string text, std::size_t size) {
    // `size` has to be at least the text's length, because resize would otherwise cut the JSON
    // short. The blanks keep the object valid, so at 65537 bytes the length is the one thing left
    // to refuse.
    text.resize(size, ' ');
    return text;
}

// A vector payload with float `index` replaced.
std::string with_value(std::string payload, std::size_t index, float value) {
    // A vector payload is a 12-byte header (position and count) followed by 4-byte floats, so
    // index 5 starts at byte 32 and index 63 fills bytes 264 to 267, the end of a 64-wide vector.
    // The caller must keep `index` inside the payload, as nothing is checked here.
    std::memcpy(&payload[12 + 4 * index], &value, 4);
    return payload;
}

// State a refusal case starts from.
enum class Setup { fresh, greeted, opened, fed, detached };

// One row of the catalogue: the state to build, the single frame to send from it, and the exact
// code and message the refusal must carry. `name` is what a failing assertion prints.
struct RefusalCase {
    const char * name;
    Setup setup;
    Frame request;
    std::string code, message;
};

// Runs the whole table against one server process. Each row builds its state, sends its frame,
// probes that the connection still answers, then undoes the state, because a session or connection
// left behind would change what the next row sees.
TEST_F(StageServerTest, RefusalCatalogue) {
    start();
    const std::string h = hash;
    // The number 77 is also written out in the expected messages and log lines below, so changing
    // it here means changing those strings too.
    const std::uint64_t S = 77; // the session the setups open
    auto feed = [](std::uint64_t session, std::uint64_t seq, std::string payload) {
        return make_frame(FRAME_FEED, session, seq, std::move(payload));
    };
    // Two ways to break the shape: a vector of 63 values where hidden_size is 64, and a 64-value
    // vector followed by one stray byte. Both must draw the same message.
    std::string short_count = test_vector(0, 63);
    std::string extra_byte = test_vector(0) + "x";
    const std::string not_client = "frame type is not a client->stage frame";
    const std::string vec_msg = "vector payload disagrees with its header or hidden_size";
    const std::string not_finite = "vector payload holds a value that is not finite";

    // Several rows carry more than one fault to pin the order of the checks. A HELLO with wrong
    // hash, range, dtype and width reports the model; one with a right hash but wrong range and
    // dtype reports the range; a FEED with 63 values and sequence 9 reports the shape, not the
    // order; an OPEN with bad sampling and a bad first_position reports the position.
    std::vector<RefusalCase> cases = {
        {"feed before hello", Setup::fresh, feed(S, 3, test_vector(0)), "BAD_STATE", "FEED before HELLO"},
        {"open before hello", Setup::fresh, make_frame(FRAME_OPEN, 9, 4, "{}"), "BAD_STATE", "OPEN before HELLO"},
        {"done before hello", Setup::fresh, make_frame(FRAME_DONE, 9, 5, ""), "BAD_STATE", "DONE before HELLO"},
        {"resume before hello", Setup::fresh, make_frame(FRAME_RESUME, 9, 6, "{}"), "BAD_STATE", "RESUME before HELLO"},
        {"truncate before hello", Setup::fresh, make_frame(FRAME_TRUNCATE, 9, 7, "{\"from_position\":0}"), "BAD_STATE",
         "TRUNCATE before HELLO"},
        {"type 2", Setup::fresh, make_frame(2, 1, 8, ""), "BAD_FRAME", not_client},
        {"type 4", Setup::greeted, make_frame(4, 1, 8, "{}"), "BAD_FRAME", not_client},
        {"type 6", Setup::opened, make_frame(6, S, 0, test_vector(0)), "BAD_FRAME", not_client},
        {"type 9", Setup::fresh, make_frame(9, 1, 8, ""), "BAD_FRAME", not_client},
        {"type 10", Setup::fresh, make_frame(10, 1, 8, ""), "BAD_FRAME", not_client},
        {"type 12", Setup::fresh, make_frame(12, 1, 8, ""), "BAD_FRAME", not_client},
        {"hello session 0", Setup::fresh, make_frame(FRAME_HELLO, 0, 2, hello_body(h, "0", "2")), "BAD_FRAME",
         "session id must be nonzero"},
        {"hello empty", Setup::fresh, make_frame(FRAME_HELLO, 1, 2, ""), "BAD_FRAME", "HELLO payload is not a JSON object"},
        {"hello array", Setup::fresh, make_frame(FRAME_HELLO, 1, 2, "[]"), "BAD_FRAME",
         "HELLO payload is not a JSON object"},
        {"hello missing two", Setup::fresh,
         make_frame(FRAME_HELLO, 1, 2, "{\"model_hash\":\"" + h + "\",\"layer_from\":0,\"hidden_size\":64}"),
         "BAD_FRAME", "HELLO missing layer_to"},
        {"hello upper-case hash", Setup::fresh,
         make_frame(FRAME_HELLO, 1, 2, hello_body([&] {
                       // Shows that the hash comparison is case-sensitive. It relies on the hash
                       // containing a lower-case letter: with digits alone the copy would equal
                       // the original and the HELLO would be accepted.
                       std::string u = h;
                       for (char & c : u) c = static_cast<char>(toupper(c));
                       return u;
                   }(), "0", "2")),
         "MODEL_MISMATCH", "stage holds a different model"},
        {"hello all wrong", Setup::fresh, make_frame(FRAME_HELLO, 1, 2, hello_body("x", "5", "9", "\"f16\"", "3")),
         "MODEL_MISMATCH", "stage holds a different model"},
        {"hello hash not a string", Setup::fresh,
         make_frame(FRAME_HELLO, 1, 2, "{\"model_hash\":1,\"layer_from\":0,\"layer_to\":2,\"dtype\":\"float32\","
                                      "\"hidden_size\":64}"),
         "MODEL_MISMATCH", "stage holds a different model"},
        {"hello from 0.5", Setup::fresh, make_frame(FRAME_HELLO, 1, 2, hello_body(h, "0.5", "2")), "RANGE_MISMATCH",
         "stage holds layers [0, 2)"},
        {"hello to as string", Setup::fresh, make_frame(FRAME_HELLO, 1, 2, hello_body(h, "0", "\"2\"")),
         "RANGE_MISMATCH", "stage holds layers [0, 2)"},
        {"hello wrong range", Setup::fresh, make_frame(FRAME_HELLO, 1, 2, hello_body(h, "1", "3", "\"f16\"")),
         "RANGE_MISMATCH", "stage holds layers [0, 2)"},
        {"hello float16", Setup::fresh, make_frame(FRAME_HELLO, 1, 2, hello_body(h, "0", "2", "\"float16\"")),
         "DTYPE_MISMATCH", "stage dtype is float32, hidden_size 64"},
        {"hello width", Setup::fresh, make_frame(FRAME_HELLO, 1, 2, hello_body(h, "0", "2", "\"float32\"", "64.5")),
         "DTYPE_MISMATCH", "stage dtype is float32, hidden_size 64"},
        {"hello over 64 KiB", Setup::fresh, make_frame(FRAME_HELLO, 1, 2, padded(hello_body(h, "0", "2"), 65537)),
         "BAD_FRAME", "HELLO payload exceeds 65536 bytes"},
        {"open over 64 KiB", Setup::greeted, make_frame(FRAME_OPEN, S, 1, padded("{}", 65537)), "BAD_FRAME",
         "OPEN payload exceeds 65536 bytes"},
        {"resume over 64 KiB", Setup::detached, make_frame(FRAME_RESUME, S, 3, padded("{}", 65537)), "BAD_FRAME",
         "RESUME payload exceeds 65536 bytes"},
        {"truncate over 64 KiB", Setup::opened, make_frame(FRAME_TRUNCATE, S, 4, padded("{\"from_position\":0}", 65537)),
         "BAD_FRAME", "TRUNCATE payload exceeds 65536 bytes"},
        {"hello twice", Setup::greeted, make_frame(FRAME_HELLO, 1, 2, hello_body(h, "0", "2")), "BAD_STATE",
         "already greeted"},
        {"feed no session", Setup::greeted, feed(5, 0, test_vector(0)), "UNKNOWN_SESSION", "stage holds no session 5"},
        {"done no session", Setup::greeted, make_frame(FRAME_DONE, 5, 1, ""), "UNKNOWN_SESSION",
         "stage holds no session 5"},
        {"open not json", Setup::greeted, make_frame(FRAME_OPEN, S, 1, "x"), "BAD_FRAME",
         "OPEN payload is not a JSON object"},
        {"open position 1.5", Setup::greeted, make_frame(FRAME_OPEN, S, 1, "{\"first_position\":1.5}"), "BAD_FRAME",
         "first_position must be an int >= 0"},
        {"open position -1", Setup::greeted, make_frame(FRAME_OPEN, S, 1, "{\"first_position\":-1}"), "BAD_FRAME",
         "first_position must be an int >= 0"},
        {"open position true", Setup::greeted, make_frame(FRAME_OPEN, S, 1, "{\"first_position\":true}"), "BAD_FRAME",
         "first_position must be an int >= 0"},
        {"open both bad", Setup::greeted,
         make_frame(FRAME_OPEN, S, 1, "{\"sampling\":3,\"first_position\":\"3\"}"), "BAD_FRAME",
         "first_position must be an int >= 0"},
        {"open sampling", Setup::greeted, make_frame(FRAME_OPEN, S, 1, "{\"sampling\":[]}"), "BAD_FRAME",
         "sampling must be an object"},
        {"open busy", Setup::opened, make_frame(FRAME_OPEN, 5, 1, "{}"), "BUSY",
         "stage already holds session 77; DONE it or RESUME it"},
        {"open busy detached", Setup::detached, make_frame(FRAME_OPEN, S, 1, "{}"), "BUSY",
         "stage already holds session 77; DONE it or RESUME it"},
        {"feed 11 bytes", Setup::opened, feed(S, 0, std::string(11, '\0')), "BAD_FRAME", vec_msg},
        {"feed count 63", Setup::opened, feed(S, 0, short_count), "BAD_FRAME", vec_msg},
        {"feed extra byte", Setup::opened, feed(S, 0, extra_byte), "BAD_FRAME", vec_msg},
        {"feed bad shape and order", Setup::opened, feed(S, 9, short_count), "BAD_FRAME", vec_msg},
        {"feed at the largest 32-bit position", Setup::opened, feed(S, 0, test_vector(2147483647)), "BAD_FRAME",
         "position 2147483647 is outside the stage's positions 0..2147483646 (low 32 bits)"},
        {"feed at a negative 32-bit position", Setup::opened, feed(S, 0, test_vector(0xfffffff0ULL)), "BAD_FRAME",
         "position 4294967280 is outside the stage's positions 0..2147483646 (low 32 bits)"},
        {"feed NaN", Setup::opened, feed(S, 0, with_value(test_vector(0), 5, std::nanf(""))), "BAD_FRAME", not_finite},
        {"feed infinity", Setup::fed, feed(S, 1, with_value(test_vector(1), 63, -HUGE_VALF)), "BAD_FRAME", not_finite},
        {"feed ahead", Setup::opened, feed(S, 1, test_vector(0)), "OUT_OF_ORDER", "sequence 1 but next expected is 0"},
        {"feed again", Setup::fed, feed(S, 0, test_vector(0)), "DUPLICATE_SEQUENCE",
         "sequence 0 already processed; next expected is 1"},
        {"feed other session", Setup::opened, feed(78, 0, test_vector(0)), "UNKNOWN_SESSION",
         "stage holds no session 78"},
        {"feed detached", Setup::detached, feed(S, 1, test_vector(1)), "BAD_STATE",
         "session 77 is not attached to this connection"},
        {"done detached", Setup::detached, make_frame(FRAME_DONE, S, 2, ""), "BAD_STATE",
         "session 77 is not attached to this connection"},
        {"truncate detached", Setup::detached, make_frame(FRAME_TRUNCATE, S, 2, "{\"from_position\":0}"), "BAD_STATE",
         "session 77 is not attached to this connection"},
        {"feed not continuing the cache", Setup::fed, feed(S, 1, test_vector(5)), "STAGE_ERROR",
         "compute failed: stage: decode failed"},
        {"resume not json", Setup::opened, make_frame(FRAME_RESUME, S, 3, "["), "BAD_FRAME",
         "RESUME payload is not a JSON object"},
        {"resume at next", Setup::fed, make_frame(FRAME_RESUME, S, 3, "{\"last_out_received\":1}"), "BAD_FRAME",
         "last_out_received out of range"},
        {"resume -2", Setup::fed, make_frame(FRAME_RESUME, S, 3, "{\"last_out_received\":-2}"), "BAD_FRAME",
         "last_out_received out of range"},
        {"resume 1.5", Setup::fed, make_frame(FRAME_RESUME, S, 3, "{\"last_out_received\":0.5}"), "BAD_FRAME",
         "last_out_received out of range"},
        {"resume string", Setup::fed, make_frame(FRAME_RESUME, S, 3, "{\"last_out_received\":\"0\"}"), "BAD_FRAME",
         "last_out_received out of range"},
        {"resume other id", Setup::detached, make_frame(FRAME_RESUME, 78, 3, "{}"), "UNKNOWN_SESSION",
         "stage holds no session 78"},
        {"truncate not json", Setup::opened, make_frame(FRAME_TRUNCATE, S, 4, "nope"), "BAD_FRAME",
         "TRUNCATE payload is not a JSON object"},
        {"truncate missing", Setup::opened, make_frame(FRAME_TRUNCATE, S, 4, "{}"), "BAD_FRAME",
         "from_position must be an int >= 0"},
        {"truncate -1", Setup::opened, make_frame(FRAME_TRUNCATE, S, 4, "{\"from_position\":-1}"), "BAD_FRAME",
         "from_position must be an int >= 0"},
        {"truncate 2.5", Setup::opened, make_frame(FRAME_TRUNCATE, S, 4, "{\"from_position\":2.5}"), "BAD_FRAME",
         "from_position must be an int >= 0"},
        {"truncate string", Setup::opened, make_frame(FRAME_TRUNCATE, S, 4, "{\"from_position\":\"3\"}"), "BAD_FRAME",
         "from_position must be an int >= 0"},
    };

    for (const RefusalCase & c : cases) {
        SCOPED_TRACE(c.name);
        StagePeer owner; // opens the session in the session setups
        StagePeer peer;
        if (c.setup == Setup::opened || c.setup == Setup::fed || c.setup == Setup::detached) {
            connect(owner);
            greet(owner);
            open_session(owner, S);
            // Both `fed` and `detached` need one accepted FEED, sequence 0 at position 0. That is
            // why their rows expect sequence 1 next and why a RESUME claiming 1 as received is out
            // of range.
            if (c.setup != Setup::opened) {
                feed_logged(owner, S, 0, 0);
            }
            if (c.setup == Setup::detached) {
                // Closing the connection without DONE detaches the session but leaves it in the
                // server with its one result. Waiting for both log lines makes sure the server has
                // finished with this client before the next one connects.
                owner.conn.close();
                expect_log({"DROP session=77 retained feeds=1 seqs=0..0", "DISCONNECT"});
            }
        }
        // `opened` and `fed` rows must speak on the connection that opened the session, since the
        // session is attached to it and a second client would wait unserved. The other setups use
        // a new connection.
        StagePeer & p = c.setup == Setup::opened || c.setup == Setup::fed ? owner : peer;
        if (&p == &peer) {
            connect(peer);
            // A `fresh` peer stays without HELLO, which is what the "before HELLO" rows test and
            // what lets the HELLO rows send their own first greeting.
            if (c.setup != Setup::fresh) {
                greet(peer);
            }
        }
        expect_refused(p, c.request, c.code, c.message);
        // The connection carries on after a refusal.
        expect_refused(p, make_frame(FRAME_OUT, 1, 2, ""), "BAD_FRAME", not_client);

        // Clean up the session for the next case.
        if (c.setup == Setup::detached) {
            // DONE is refused on a connection the session is not attached to, so a detached
            // session has to be resumed before it can be ended. Passing -1 says that no OUT was
            // received, which brings back the single retained one.
            Frame r = p.call(resume_frame(S, -1));
            ASSERT_EQ(r.type, FRAME_RESUME_ACK);
            // The replayed frame has to be read off here, or the DONE call below would take it for
            // its own reply.
            p.receive(); // the replayed OUT 0
            expect_log({"RESUME session=77 last_contiguous=0 replayed=1"});
        }
        // The server holds one session at a time, so without this DONE the next row that opens one
        // would get BUSY.
        if (c.setup != Setup::fresh && c.setup != Setup::greeted) {
            Frame r = p.call(done_frame(S, 0));
            ASSERT_EQ(r.type, FRAME_DONE) << describe_reply(r);
            // The refused request must leave no mark on the counts: `opened` rows still report
            // zero feeds and the others one. An empty range is printed as 0..-1.
            expect_log({std::string("DONE session=77 feeds=") + (c.setup == Setup::opened ? "0 seqs=0..-1" : "1 seqs=0..0")});
        }
        p.conn.close(); // the only connection still open
        // Waiting for the line keeps it from turning up among the log lines the next row expects.
        expect_log({"DISCONNECT"});
    }
}

// Repeated refusals neither close the connection nor spoil a later HELLO on it.
TEST_F(StageServerTest, TenRefusalsThenAHello) {
    start();
    StagePeer p;
    connect(p);
    for (int i = 0; i < 10; ++i) {
        // The payload is empty and so not a valid vector either, yet the answer is BAD_STATE: the
        // missing HELLO is reported ahead of the payload's shape.
        expect_refused(p, make_frame(FRAME_FEED, 1, static_cast<std::uint64_t>(i), ""), "BAD_STATE", "FEED before HELLO");
    }
    greet(p);
}

// The accepted side of limits whose refused side is in the catalogue: a control payload of 65536
// bytes and position 2147483646 both go through, and one more of either does not.
TEST_F(StageServerTest, LargestPayloadAndPositionThatFit) {
    start();
    StagePeer p;
    connect(p);
    Frame ack = p.call(make_frame(FRAME_HELLO, 1, 0, padded(hello_body(hash, "0", "2"), 65536)));
    ASSERT_EQ(ack.type, FRAME_HELLO_ACK) << describe_reply(ack);
    expect_log({"HELLO ok session=1"});
    open_session(p, 3);
    // This refusal must not use up sequence 0, because the accepted FEED that follows sends the
    // same number again.
    expect_refused(p, feed_frame(3, 0, test_vector(2147483647)), "BAD_FRAME",
                   "position 2147483647 is outside the stage's positions 0..2147483646 (low 32 bits)");
    feed_logged(p, 3, 0, 2147483646);
    done_session(p, 3, "feeds=1 seqs=0..0");
    // DONE removed even the largest position: a new session starts anywhere.
    open_session(p, 4);
    // Position 0 lies far below the 2147483646 fed before, so this would fail if the engine still
    // held the old session's entry.
    feed_logged(p, 4, 0, 0);
}

// The hash is plain text in the READY line but a JSON string in the HELLO_ACK, so a quote and a
// backslash in it must be escaped in one place and left alone in the other.
TEST_F(StageServerTest, HelloAckCarriesTheEscapedHash) {
    ASSERT_TRUE(server.start_stage(test_model("tiny-llama.gguf"), 0, 2, {"--model-hash", "a\"b\\c"}));
    EXPECT_NE(server.ready_line.find("READY model_hash=a\"b\\c range=[0,2)"), std::string::npos) << server.ready_line;
    StagePeer p;
    connect(p);
    // The layer bounds are written 0.0 and 2e0 and still match [0, 2), so they are compared by
    // value and not by spelling. In the catalogue 0.5 and the string "2" are refused.
    Frame r = p.call(make_frame(FRAME_HELLO, 5, 9, hello_body("a\\\"b\\\\c", "0.0", "2e0", "\"float32\"", "64")));
    ASSERT_EQ(r.type, FRAME_HELLO_ACK) << describe_reply(r);
    EXPECT_EQ(r.session_id, 5u);
    // The ACK repeats the request's session id, but its sequence is 0 and not the 9 that was sent.
    EXPECT_EQ(r.sequence, 0u);
    EXPECT_EQ(r.payload, "{\"model_hash\":\"a\\\"b\\\\c\",\"layer_from\":0,\"layer_to\":2,\"dtype\":\"float32\","
                         "\"hidden_size\":64,\"accepted\":true}");
    expect_log({"HELLO ok session=5"});
}

// Follows the session life cycle through its edge values: id 0, a repeated key, a DONE with no
// feeds, and new sessions that start at unrelated positions.
TEST_F(StageServerTest, OpenAndDone) {
    start();
    StagePeer p;
    connect(p);
    greet(p);
    // Session id 0 is refused for HELLO but valid for OPEN. The key appears twice and the first
    // one counts: 1e3 is read as 1000, while the -5 after it, which would be refused by itself,
    // has no effect.
    Frame ack = p.call(make_frame(FRAME_OPEN, 0, 3, "{\"first_position\":1e3,\"first_position\":-5}"));
    ASSERT_EQ(ack.type, FRAME_OPEN_ACK) << describe_reply(ack);
    EXPECT_EQ(ack.session_id, 0u);
    EXPECT_EQ(ack.sequence, 0u);
    EXPECT_EQ(ack.payload, "{\"session_id\":0,\"next_sequence\":0,\"first_position\":1000}");
    expect_log({"OPEN session=0 first_position=1000"});

    Frame done = p.call(done_frame(0, 12));
    EXPECT_EQ(done.type, FRAME_DONE);
    // DONE comes back with the sequence of the request, here 12, unlike the OPEN_ACK above, which
    // carries 0 although the request had 3.
    EXPECT_EQ(done.sequence, 12u);
    EXPECT_TRUE(done.payload.empty());
    expect_log({"DONE session=0 feeds=0 seqs=0..-1"});
    // A second DONE for the same id finds nothing, which shows that the first one removed the
    // session and did not merely detach it.
    expect_refused(p, done_frame(0, 13), "UNKNOWN_SESSION", "stage holds no session 0");

    // After DONE the engine's sequence is empty: a new session may start anywhere.
    open_session(p, 9, "{\"first_position\":40}", 40);
    feed_logged(p, 9, 0, 40);
    done_session(p, 9, "feeds=1 seqs=0..0");
    open_session(p, 10);
    // No starting position was passed to open_session, yet a first FEED at 3 is accepted: the
    // first vector may land at a position other than the start of the sequence.
    feed_logged(p, 10, 0, 3);
}

// Checks the server's numbers against a second stage created in this process from the same model
// file and the same layers [1, 3), fed the same inputs in the same order. The local stage keeps
// its own cache, so both sides must see positions 0, 1 and 2 in turn.
TEST_F(StageServerTest, FeedOutMatchesTheWindowComputedInProcess) {
    start(1, 3);
    char err[512] = {0};
    qor_stage local = qor_stage_create(test_model("tiny-llama.gguf").c_str(), 1, 3, 512, 1, 2, err, sizeof err);
    ASSERT_NE(local, nullptr) << err;

    StagePeer p;
    connect(p);
    greet(p);
    open_session(p, 4);
    for (std::uint64_t pos = 0; pos < 3; ++pos) {
        const std::string out = feed_logged(p, 4, pos, pos);
        // 12 header bytes plus 64 floats make 268 bytes, the same layout as the input, so an OUT
        // has the shape of a FEED payload.
        ASSERT_EQ(out.size(), 12u + 4 * 64);
        const std::string in = test_vector(pos);
        EXPECT_EQ(out.substr(0, 12), in.substr(0, 12)); // position and count, big-endian
        std::vector<float> want(64);
        // The floats begin right after the 12-byte header and are read in the machine's own byte
        // order, unlike the header fields.
        ASSERT_EQ(0, qor_stage_feed_hidden(local, 0, reinterpret_cast<const float *>(in.data() + 12), 1,
                                           static_cast<std::int32_t>(pos), want.data(), err, sizeof err));
        // The comparison is bit for bit with no tolerance, so a change that makes the server
        // compute along a different path from the library call can fail here even if the values
        // stay close.
        EXPECT_EQ(0, std::memcmp(out.data() + 12, want.data(), 4 * 64)) << "position " << pos;
    }
    qor_stage_destroy(local);

    // A failed compute leaves the sequence where it was: the retry is accepted.
    expect_refused(p, feed_frame(4, 3, test_vector(7)), "STAGE_ERROR", "compute failed: stage: decode failed");
    feed_logged(p, 4, 3, 3);
}

// A stage holding the last layers, [2, 4), answers with a token in JSON instead of a vector. The
// test also covers how positions above 32 bits and odd sampling values are treated.
TEST_F(StageServerTest, TailAnswersWithTokenAndFullPosition) {
    start(2, 4);
    EXPECT_NE(server.ready_line.find(" range=[2,4) hidden_size=64 tail=1 listen=127.0.0.1:"), std::string::npos)
        << server.ready_line;
    StagePeer p;
    connect(p);
    greet(p);
    // The `sampling` member must be an object, but odd values inside it do not refuse the OPEN:
    // top_k is 2^32 + 40 and top_p is a string. With temp 0 the choice is greedy, and the plain
    // session below gives the same token.
    open_session(p, 3, "{\"sampling\":{\"temp\":0,\"top_k\":4294967336,\"top_p\":\"x\"}}");
    // This is 4294967296. Its low 32 bits are 0, which is a valid position, while the reply and
    // the log must show the full 64-bit number.
    const std::uint64_t position = (1ULL << 32) + 0; // the engine sees position 0
    const std::string out = p.feed(3, 0, position);
    std::int32_t token = -1;
    std::uint64_t echoed = 0;
    ASSERT_TRUE(read_token_payload(out, &token, &echoed)) << out;
    EXPECT_EQ(echoed, position);
    EXPECT_EQ(out, "{\"token\":" + std::to_string(token) + ",\"position\":4294967296}");
    expect_log({"FEED session=3 seq=0 pos=4294967296 -> token " + std::to_string(token)});
    // Greedy: the same input at the same position gives the same token.
    done_session(p, 3, "feeds=1 seqs=0..0");
    open_session(p, 4, "{\"sampling\":{\"temp\":0}}");
    // Comparing the whole payload covers both the token and the echoed position.
    EXPECT_EQ(p.feed(4, 0, position), out);
    expect_log({"FEED session=4 seq=0 pos=4294967296 -> token " + std::to_string(token)});
    done_session(p, 4, "feeds=1 seqs=0..0");
    // Settings beyond the float range become infinities: a temperature of
    // -1e300 is greedy like 0.
    open_session(p, 5, "{\"sampling\":{\"temp\":-1e300,\"top_p\":1e300,\"min_p\":-1e300,\"penalty_repeat\":1e300}}");
    EXPECT_EQ(p.feed(5, 0, position), out);
}

// Retained results outlive the connection that produced them. The OUTs recorded from the first
// client are the reference for what a second client gets after RESUME, byte for byte.
TEST_F(StageServerTest, ResumeReplaysTheSameOuts) {
    start();
    std::vector<std::string> outs;
    {
        // The inner scope matters: leaving it destroys the peer and closes its connection without
        // DONE, which is what makes the server log the DROP and keep the session.
        StagePeer a;
        connect(a);
        greet(a);
        open_session(a, 77);
        for (std::uint64_t s = 0; s < 5; ++s) {
            outs.push_back(feed_logged(a, 77, s, s));
        }
    }
    expect_log({"DROP session=77 retained feeds=5 seqs=0..4", "DISCONNECT"});

    StagePeer b;
    connect(b);
    greet(b, 2);
    // Sequence 5 is the right next number, so the refusal comes purely from the session not being
    // attached to this connection yet.
    expect_refused(b, feed_frame(77, 5, test_vector(5)), "BAD_STATE", "session 77 is not attached to this connection");
    // The client says 2 was the last OUT it received, so of the retained 0 to 4 the server replays
    // 3 and 4: two frames, sent after the RESUME_ACK in sequence order.
    Frame ack = b.call(resume_frame(77, 2));
    ASSERT_EQ(ack.type, FRAME_RESUME_ACK) << describe_reply(ack);
    EXPECT_EQ(ack.session_id, 77u);
    EXPECT_EQ(ack.payload, "{\"last_contiguous\":4,\"next_sequence\":5,\"replayed_outs\":2}");
    for (std::uint64_t s = 3; s < 5; ++s) {
        Frame out = b.receive();
        EXPECT_EQ(out.type, FRAME_OUT);
        EXPECT_EQ(out.session_id, 77u);
        EXPECT_EQ(out.sequence, s);
        EXPECT_EQ(out.payload, outs[s]);
    }
    expect_log({"RESUME session=77 last_contiguous=4 replayed=2"});

    // Resumed twice on the same connection, from nothing: everything again.
    ack = b.call(make_frame(FRAME_RESUME, 77, 0, "{}"));
    EXPECT_EQ(ack.payload, "{\"last_contiguous\":4,\"next_sequence\":5,\"replayed_outs\":5}");
    for (std::uint64_t s = 0; s < 5; ++s) {
        Frame out = b.receive();
        EXPECT_EQ(out.sequence, s);
        EXPECT_EQ(out.payload, outs[s]);
    }
    expect_log({"RESUME session=77 last_contiguous=4 replayed=5"});
    ack = b.call(resume_frame(77, 4));
    EXPECT_EQ(ack.payload, "{\"last_contiguous\":4,\"next_sequence\":5,\"replayed_outs\":0}");
    expect_log({"RESUME session=77 last_contiguous=4 replayed=0"});

    // A sequence that was already processed is refused and not answered from the retained results;
    // RESUME is the way to get an old OUT again.
    expect_refused(b, feed_frame(77, 4, test_vector(4)), "DUPLICATE_SEQUENCE",
                   "sequence 4 already processed; next expected is 5");
    feed_logged(b, 77, 5, 5);
}

// A session with no feeds is retained like a fed one. Its last contiguous sequence is -1 and its
// next is 0, and resuming from -1 is in range with nothing to replay.
TEST_F(StageServerTest, ResumeOfASessionNeverFed) {
    start();
    {
        StagePeer a;
        connect(a);
        greet(a);
        open_session(a, 8);
    }
    expect_log({"DROP session=8 retained feeds=0 seqs=0..-1", "DISCONNECT"});
    StagePeer b;
    connect(b);
    expect_refused(b, resume_frame(8, -1), "BAD_STATE", "RESUME before HELLO");
    greet(b);
    Frame ack = b.call(resume_frame(8, -1));
    EXPECT_EQ(ack.payload, "{\"last_contiguous\":-1,\"next_sequence\":0,\"replayed_outs\":0}");
    expect_log({"RESUME session=8 last_contiguous=-1 replayed=0"});
    // No OUT follows: the next frame answered is the DONE.
    Frame done = b.call(done_frame(8, 1));
    EXPECT_EQ(done.type, FRAME_DONE);
    expect_log({"DONE session=8 feeds=0 seqs=0..-1"});
}

// TRUNCATE cuts by position while FEED and RESUME count by sequence, so this test keeps the two
// apart and checks that the engine's cache and the retained results are cut at the same point.
TEST_F(StageServerTest, TruncateCutsEngineAndRetainedResults) {
    start();
    StagePeer p;
    connect(p);
    greet(p);
    expect_refused(p, truncate_frame(6, 0), "UNKNOWN_SESSION", "stage holds no session 6");
    open_session(p, 6);
    // Truncating a session that was never fed is accepted, even at a position it has not reached,
    // and the reply repeats the requested position unchanged.
    Frame ack = p.call(truncate_frame(6, 3));
    EXPECT_EQ(ack.payload, "{\"next_sequence\":0,\"from_position\":3}");
    expect_log({"TRUNCATE session=6 from_position=3 next_sequence=0"});

    std::vector<std::string> outs;
    for (std::uint64_t s = 0; s < 4; ++s) {
        // Sequences 0 to 3 sit at positions 10 to 13. The offset would expose a server that mixed
        // up the two numbers.
        outs.push_back(feed_logged(p, 6, s, 10 + s));
    }
    // At or past every position: nothing changes.
    ack = p.call(truncate_frame(6, 14));
    EXPECT_EQ(ack.type, FRAME_TRUNCATE_ACK);
    EXPECT_EQ(ack.sequence, 0u);
    EXPECT_EQ(ack.payload, "{\"next_sequence\":4,\"from_position\":14}");
    expect_log({"TRUNCATE session=6 from_position=14 next_sequence=4"});

    // Positions 12 and 13 go, which are sequences 2 and 3. Sequences 0 and 1 stay, so the next
    // expected one is 2.
    ack = p.call(truncate_frame(6, 12));
    EXPECT_EQ(ack.payload, "{\"next_sequence\":2,\"from_position\":12}");
    expect_log({"TRUNCATE session=6 from_position=12 next_sequence=2"});
    expect_refused(p, feed_frame(6, 3, test_vector(13)), "OUT_OF_ORDER", "sequence 3 but next expected is 2");
    // Sequence 3 had been sent to this client, but after the cut the last result is 1, so a RESUME
    // claiming 3 is beyond what the session holds.
    expect_refused(p, resume_frame(6, 3), "BAD_FRAME", "last_out_received out of range");
    // The engine dropped positions 12 and up: position 12 is computed again, identically.
    EXPECT_EQ(feed_logged(p, 6, 2, 12), outs[2]);
    // The replay joins the results 0 and 1 kept from before the cut with the recomputed 2, and the
    // client cannot tell them apart from the first run.
    Frame resume = p.call(resume_frame(6, -1));
    EXPECT_EQ(resume.payload, "{\"last_contiguous\":2,\"next_sequence\":3,\"replayed_outs\":3}");
    for (std::uint64_t s = 0; s < 3; ++s) {
        EXPECT_EQ(p.receive().payload, outs[s]);
    }
    expect_log({"RESUME session=6 last_contiguous=2 replayed=3"});

    // From a position at or below the first: the session is empty again.
    ack = p.call(truncate_frame(6, 0));
    EXPECT_EQ(ack.payload, "{\"next_sequence\":0,\"from_position\":0}");
    expect_log({"TRUNCATE session=6 from_position=0 next_sequence=0"});
    EXPECT_EQ(feed_logged(p, 6, 0, 10), outs[0]);
    done_session(p, 6, "feeds=1 seqs=0..0");
}

// Unlike a refused frame, a broken byte stream cannot be carried on, since the start of the next
// frame is unknown. The server sends one REFUSED frame and closes, and the log shows the
// DISCONNECT alone.
TEST_F(StageServerTest, FramingFailuresAnswerOnceAndClose) {
    start();
    struct Case {
        const char * name;
        // The bytes are built by a function because these streams are deliberately not valid
        // frames: a good frame is encoded first and then altered or cut.
        std::function<std::string()> bytes;
        const char * message;
    } cases[] = {
        {"version 2",
         [] {
             // No payload bytes follow: unread bytes at the close would make it a reset.
             std::string w = encode_frame(make_frame(FRAME_HELLO, 4, 9, ""));
             w[4] = 2;
             return w;
         },
         "malformed frame header"},
        {"length over the limit",
         [] {
             std::string w = encode_frame(make_frame(FRAME_FEED, 4, 9, ""));
             // The header announces one byte more than the limit while no payload is sent, so the
             // refusal has to come from the length field itself and not from waiting for the data.
             put_be64(reinterpret_cast<unsigned char *>(&w[kHeaderPayloadLength]), kMaxPayload + 1);
             return w;
         },
         "malformed frame header"},
        {"half a header", [] { return encode_frame(make_frame(FRAME_HELLO, 4, 9, "{}")).substr(0, 20); },
         "truncated frame"},
        {"payload cut short", [] { return encode_frame(make_frame(FRAME_HELLO, 4, 9, "{\"a\":1}")).substr(0, 36); },
         "truncated frame"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        StagePeer p;
        connect(p);
        ASSERT_TRUE(p.conn.send_bytes(c.bytes()));
        // For the two cut frames the half-close is what ends the server's wait for the missing
        // bytes. The read side stays open so that the refusal can still arrive.
        shutdown(p.conn.socket(), kShutWrite); // the rest of the frame never comes
        Frame r = p.receive();
        EXPECT_EQ(r.type, FRAME_REFUSED);
        // The frames were built with session 4 and sequence 9, but the answer carries zeros, as it
        // replies to no properly received frame.
        EXPECT_EQ(r.session_id, 0u);
        EXPECT_EQ(r.sequence, 0u);
        EXPECT_EQ(r.payload, std::string("{\"code\":\"BAD_FRAME\",\"message\":\"") + c.message + "\"}");
        Frame none;
        EXPECT_EQ(p.conn.receive(&none), ReadStatus::closed);
        expect_log({"DISCONNECT"}); // no REFUSED line
    }
}

TEST_F(StageServerTest, FrameSentJustBeforeCloseIsStillHandled) {
    start();
    StagePeer a;
    connect(a);
    ASSERT_TRUE(a.conn.send(hello_frame(3, hash, 0, 2, 64)));
    // The end of the stream may reach the server together with the HELLO. It must handle the frame
    // and send the ACK before it acts on the end, and the log order shows the same.
    shutdown(a.conn.socket(), kShutWrite);
    EXPECT_EQ(a.receive().type, FRAME_HELLO_ACK);
    expect_log({"HELLO ok session=3", "DISCONNECT"});
}

TEST_F(StageServerTest, SecondClientWaitsForTheFirst) {
    start();
    StagePeer a, b;
    connect(a);
    greet(a);
    // The system completes the TCP handshake for a queued client, so connecting and sending both
    // succeed while the server is still busy with the first. The peer's own connect is used
    // because the CONNECT line appears only after the first client has left.
    ASSERT_TRUE(b.connect(server.port, 300));
    ASSERT_TRUE(b.conn.send(hello_frame(2, hash, 0, 2, 64)));
    Frame r;
    EXPECT_EQ(b.conn.receive(&r), ReadStatus::timed_out); // still in the backlog
    a.conn.close();
    // The HELLO sent while waiting was kept by the system, so it is answered without being sent
    // again once the second client is accepted.
    expect_log({"DISCONNECT", "CONNECT", "HELLO ok session=2"});
}

TEST_F(StageServerTest, PendingConnectionResetDoesNotStopTheServer) {
    start();
    StagePeer busy;
    // This client keeps the server occupied, so the connections made in the loop stay in the
    // backlog and are reset there.
    connect(busy);
    // Connections that reset before they are accepted.
    for (int i = 0; i < 3; ++i) {
        StagePeer gone;
        ASSERT_TRUE(gone.connect(server.port));
        // Lingering with a zero timeout makes close send a reset instead of an orderly end. The
        // close happens when `gone` leaves the loop body.
        linger lg{1, 0};
        setsockopt(gone.conn.socket(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&lg), sizeof lg);
    }
    busy.conn.close();
    expect_log({"DISCONNECT"});
    StagePeer later;
    ASSERT_TRUE(later.connect(server.port));
    later.greet(hash, 0, 2, 5);
    // This looks for one line instead of an exact list, because it depends on the platform whether
    // a reset connection is still handed to accept, and so whether it leaves log lines of its own.
    EXPECT_TRUE(server.wait_for_line("HELLO ok session=5"));
}

TEST_F(StageServerTest, ReplayToAPeerThatHasGoneDoesNotKillTheServer) {
    start();
    {
        StagePeer a;
        connect(a);
        greet(a);
        open_session(a, 12);
        // Forty results give the replay many sends, so that some can still be under way after the
        // peer's reset has arrived.
        for (std::uint64_t s = 0; s < 40; ++s) {
            feed_logged(a, 12, s, s);
        }
    }
    expect_log({"DROP session=12 retained feeds=40 seqs=0..39", "DISCONNECT"});
    for (int round = 0; round < 3; ++round) {
        StagePeer b;
        connect(b);
        greet(b, 2);
        // Ask for every OUT again and leave before reading any: the first
        // replayed frame draws a reset, the sends after it fail with EPIPE,
        // which must not raise SIGPIPE.
        ASSERT_TRUE(b.conn.send(resume_frame(12, -1)));
        b.conn.close();
        // A replay that could not be delivered costs nothing: the session is dropped with its 40
        // results intact, so the next round can ask for the same ones.
        expect_log({"RESUME session=12 last_contiguous=39 replayed=40", "DROP session=12 retained feeds=40 seqs=0..39",
                    "DISCONNECT"});
    }
    StagePeer c;
    connect(c);
    greet(c, 3);
    // After three failed replays, a client that stays connected must still be able to resume the
    // session, which shows that both the process and its retained results survived.
    expect_resume_replays_the_last(c, 12, 40);
}

} // namespace
