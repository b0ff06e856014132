// FEEDs of several positions: only for a client that asked in HELLO, and a
// batch is the single FEEDs it stands for: one OUT per position, computed as
// the engine computes the same chunk, retained for RESUME and cut by
// TRUNCATE position by position; the tail samples the last position only,
// and nothing after a batch with the no-token mark.
#include "stage_server_fixture.h"

#include "feed_batch.h"
#include "vector_payload.h"

#include "qor_trainer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr int kWidth = 64; // the tiny llama's hidden size

// The single payloads of positions [first, first + n) joined into one FEED payload.
std::string batch_of(std::uint64_t first, std::size_t n) {
    std::vector<std::string> singles;
    for (std::size_t i = 0; i < n; ++i) {
        singles.push_back(test_vector(first + i));
    }
    return join_vector_payloads(singles, 0, n);
}

std::vector<float> floats_of(const std::string & payload) {
    std::vector<float> v((payload.size() - 12) / 4);
    std::memcpy(v.data(), payload.data() + 12, 4 * v.size());
    return v;
}

std::string hello_ack_body(const std::string & hash, int from, int to) {
    return "{\"model_hash\":\"" + hash + "\",\"layer_from\":" + std::to_string(from) +
           ",\"layer_to\":" + std::to_string(to) + ",\"dtype\":\"float32\",\"hidden_size\":64,\"accepted\":true";
}

class FeedBatchTest : public StageServerTest {
protected:
    void greet_batched(StagePeer & p, int batch, std::uint64_t session = 1) {
        Frame r = p.call(hello_frame(session, hash, from_, to_, kWidth, std::string(), batch));
        ASSERT_EQ(r.type, FRAME_HELLO_ACK) << describe_reply(r);
        EXPECT_EQ(r.payload, hello_ack_body(hash, from_, to_) + ",\"feed_batch\":" + std::to_string(batch) +
                                 ",\"batch_no_token\":true}");
        expect_log({"HELLO ok session=" + std::to_string(session)});
    }
    // The OUT frames of sequences [first, first + n), in order.
    std::vector<std::string> receive_outs(StagePeer & p, std::uint64_t first, std::size_t n) {
        std::vector<std::string> outs;
        for (std::size_t i = 0; i < n; ++i) {
            Frame r = p.receive();
            EXPECT_EQ(r.type, FRAME_OUT) << describe_reply(r);
            EXPECT_EQ(r.sequence, first + i);
            outs.push_back(r.payload);
        }
        return outs;
    }
};

TEST_F(FeedBatchTest, OnlyAClientThatAsksGetsBatches) {
    start();
    const std::string vec_msg = "vector payload disagrees with its header or hidden_size";
    {
        // today's HELLO: today's answer, and two positions in one FEED are refused as ever
        StagePeer p;
        connect(p);
        Frame r = p.call(hello_frame(1, hash, 0, 2, kWidth));
        EXPECT_EQ(r.payload, hello_ack_body(hash, 0, 2) + "}");
        expect_log({"HELLO ok session=1"});
        open_session(p, 5);
        expect_refused(p, feed_frame(5, 0, batch_of(0, 2)), "BAD_FRAME", vec_msg);
        std::string marked = test_vector(0); // the no-token mark is a count like any other here
        set_no_token_mark(&marked, true);
        expect_refused(p, feed_frame(5, 0, marked), "BAD_FRAME", vec_msg);
        p.call(make_frame(FRAME_DONE, 5, 0, ""));
        expect_log({"DONE session=5 feeds=0 seqs=0..-1"});
    }
    {
        // batches agreed but not the no-token mark: a marked batch is refused as ever
        StagePeer p;
        expect_log({"DISCONNECT"});
        connect(p);
        std::string body = hello_body(hash, "0", "2");
        body.insert(body.size() - 1, ",\"feed_batch\":4");
        Frame r = p.call(make_frame(FRAME_HELLO, 1, 0, body));
        EXPECT_EQ(r.payload, hello_ack_body(hash, 0, 2) + ",\"feed_batch\":4}");
        expect_log({"HELLO ok session=1"});
        open_session(p, 5);
        std::string marked = batch_of(0, 2);
        set_no_token_mark(&marked, true);
        expect_refused(p, feed_frame(5, 0, marked), "BAD_FRAME", vec_msg);
        p.call(make_frame(FRAME_DONE, 5, 0, ""));
        expect_log({"DONE session=5 feeds=0 seqs=0..-1"});
    }
    // asking for what cannot be had: not understood, so not granted; a huge wish is capped
    struct Ask {
        const char * member;
        const char * answer;
    } asks[] = {{",\"feed_batch\":0", ""},
                {",\"feed_batch\":\"8\"", ""},
                {",\"feed_batch\":2.5", ""},
                {",\"feed_batch\":1", ",\"feed_batch\":1"},
                {",\"feed_batch\":100000", ",\"feed_batch\":512"},
                {",\"feed_batch\":4,\"batch_no_token\":true", ",\"feed_batch\":4,\"batch_no_token\":true"},
                {",\"feed_batch\":4,\"batch_no_token\":1", ",\"feed_batch\":4"},
                {",\"batch_no_token\":true", ""}};
    for (const Ask & a : asks) {
        SCOPED_TRACE(a.member);
        StagePeer p;
        expect_log({"DISCONNECT"});
        connect(p);
        std::string body = hello_body(hash, "0", "2");
        body.insert(body.size() - 1, a.member);
        Frame r = p.call(make_frame(FRAME_HELLO, 1, 0, body));
        EXPECT_EQ(r.payload, hello_ack_body(hash, 0, 2) + a.answer + "}");
        expect_log({"HELLO ok session=1"});
    }
    StagePeer p;
    expect_log({"DISCONNECT"});
    connect(p);
    greet_batched(p, 4);
    open_session(p, 5);
    std::string nan = batch_of(0, 3);
    const float bad = std::numeric_limits<float>::quiet_NaN();
    std::memcpy(&nan[12 + 4 * (kWidth + 3)], &bad, 4); // in the second position
    expect_refused(p, feed_frame(5, 0, batch_of(0, 5)), "BAD_FRAME", vec_msg); // more than agreed
    expect_refused(p, feed_frame(5, 0, batch_of(0, 3) + "x"), "BAD_FRAME", vec_msg);
    expect_refused(p, feed_frame(5, 0, nan), "BAD_FRAME", "vector payload holds a value that is not finite");
    expect_refused(p, feed_frame(5, 1, batch_of(0, 3)), "OUT_OF_ORDER", "sequence 1 but next expected is 0");
    // nothing of the refused batches stayed: the session starts at sequence 0
    ASSERT_TRUE(p.conn.send(feed_frame(5, 0, batch_of(0, 4))));
    receive_outs(p, 0, 4);
}

TEST_F(FeedBatchTest, ABatchIsTheSingleFeedsItStandsFor) {
    start(0, 2, {"--threads", "2"});
    // the engine fed the same chunk in this process
    char err[512] = {0};
    qor_stage local = qor_stage_create(test_model("tiny-llama.gguf").c_str(), 0, 2, 512, 1, 2, err, sizeof err);
    ASSERT_NE(local, nullptr) << err;
    std::vector<float> in = floats_of(batch_of(0, 4)), want(4 * kWidth);
    ASSERT_EQ(qor_stage_feed_hidden(local, 0, in.data(), 4, 0, want.data(), err, sizeof err), 0) << err;
    qor_stage_destroy(local);

    StagePeer p;
    connect(p);
    greet_batched(p, 8);
    open_session(p, 5);
    ASSERT_TRUE(p.conn.send(feed_frame(5, 0, batch_of(0, 4))));
    const std::vector<std::string> outs = receive_outs(p, 0, 4);
    for (std::size_t i = 0; i < outs.size(); ++i) {
        SCOPED_TRACE(i);
        // each OUT has the single FEED's layout: its own position, one vector
        EXPECT_EQ(outs[i].substr(0, 12), test_vector(i).substr(0, 12));
        EXPECT_EQ(floats_of(outs[i]), std::vector<float>(want.begin() + i * kWidth, want.begin() + (i + 1) * kWidth));
        expect_log({"FEED session=5 seq=" + std::to_string(i) + " pos=" + std::to_string(i)});
    }
    const std::string fifth = feed_logged(p, 5, 4, 4); // a single FEED goes on where the batch ended
    p.conn.close();
    expect_log({"DROP session=5 retained feeds=5 seqs=0..4", "DISCONNECT"});

    // RESUME replays from inside the batch, the same bytes
    StagePeer q;
    connect(q);
    greet_batched(q, 8);
    Frame ack = q.call(resume_frame(5, 1));
    EXPECT_EQ(ack.payload, "{\"last_contiguous\":4,\"next_sequence\":5,\"replayed_outs\":3}");
    expect_log({"RESUME session=5 last_contiguous=4 replayed=3"});
    const std::vector<std::string> replayed = receive_outs(q, 2, 3);
    EXPECT_EQ(replayed, (std::vector<std::string>{outs[2], outs[3], fifth}));

    // TRUNCATE cuts inside the batch; the next batch starts at the cut, on
    // the positions before it, and computes the same outputs again
    Frame cut = q.call(truncate_frame(5, 2));
    EXPECT_EQ(cut.payload, "{\"next_sequence\":2,\"from_position\":2}");
    expect_log({"TRUNCATE session=5 from_position=2 next_sequence=2"});
    ASSERT_TRUE(q.conn.send(feed_frame(5, 2, batch_of(2, 3))));
    const std::vector<std::string> again = receive_outs(q, 2, 3);
    for (std::size_t i = 0; i < again.size(); ++i) {
        SCOPED_TRACE(2 + i);
        EXPECT_EQ(again[i].substr(0, 12), replayed[i].substr(0, 12));
        const std::vector<float> a = floats_of(again[i]), b = floats_of(replayed[i]);
        ASSERT_EQ(a.size(), b.size());
        float worst = 0;
        for (std::size_t k = 0; k < a.size(); ++k) {
            worst = std::max(worst, std::fabs(a[k] - b[k]) / (1.0f + std::fabs(b[k])));
        }
        EXPECT_LT(worst, 1e-4f); // batches of other sizes round differently
    }
    expect_log({"FEED session=5 seq=2 pos=2", "FEED session=5 seq=3 pos=3", "FEED session=5 seq=4 pos=4"});
    q.call(make_frame(FRAME_DONE, 5, 0, ""));
    expect_log({"DONE session=5 feeds=5 seqs=0..4"});
}

TEST_F(FeedBatchTest, TheTailSamplesTheLastPositionOnly) {
    start(2, 4, {"--threads", "2"});
    char err[512] = {0};
    qor_stage local = qor_stage_create(test_model("tiny-llama.gguf").c_str(), 2, 4, 512, 1, 2, err, sizeof err);
    ASSERT_NE(local, nullptr) << err;
    const qor_chat_sampling greedy = {0.0f, 0.8f, 20, 0.0f, 1.0f};
    std::vector<float> in = floats_of(batch_of(10, 3));
    ASSERT_EQ(qor_stage_feed_hidden_outputs(local, 0, in.data(), 3, 10, 1, nullptr, err, sizeof err), 0) << err;
    std::int32_t want = -1, after_quiet = -1;
    ASSERT_EQ(qor_stage_sample(local, 0, &greedy, &want, err, sizeof err), 0) << err;
    // then a chunk with no outputs, and one position sampled after it
    in = floats_of(batch_of(13, 3));
    ASSERT_EQ(qor_stage_feed_hidden_outputs(local, 0, in.data(), 3, 13, 0, nullptr, err, sizeof err), 0) << err;
    in = floats_of(test_vector(16));
    ASSERT_EQ(qor_stage_feed_hidden(local, 0, in.data(), 1, 16, nullptr, err, sizeof err), 0) << err;
    ASSERT_EQ(qor_stage_sample(local, 0, &greedy, &after_quiet, err, sizeof err), 0) << err;
    qor_stage_destroy(local);

    StagePeer p;
    connect(p);
    greet_batched(p, 3);
    open_session(p, 6, "{\"sampling\":{\"temp\":0,\"penalty_repeat\":1}}");
    ASSERT_TRUE(p.conn.send(feed_frame(6, 0, batch_of(10, 3))));
    const std::vector<std::string> outs = receive_outs(p, 0, 3);
    EXPECT_EQ(outs[0], "{\"position\":10}");
    EXPECT_EQ(outs[1], "{\"position\":11}");
    EXPECT_EQ(outs[2], "{\"token\":" + std::to_string(want) + ",\"position\":12}");
    expect_log({"FEED session=6 seq=0 pos=10", "FEED session=6 seq=1 pos=11",
                "FEED session=6 seq=2 pos=12 -> token " + std::to_string(want)});

    // a marked batch: no token, and the next position samples as the engine does
    std::string quiet = batch_of(13, 3);
    set_no_token_mark(&quiet, true);
    ASSERT_TRUE(p.conn.send(feed_frame(6, 3, quiet)));
    EXPECT_EQ(receive_outs(p, 3, 3),
              (std::vector<std::string>{"{\"position\":13}", "{\"position\":14}", "{\"position\":15}"}));
    expect_log({"FEED session=6 seq=3 pos=13", "FEED session=6 seq=4 pos=14", "FEED session=6 seq=5 pos=15"});
    EXPECT_EQ(p.feed(6, 6, 16), "{\"token\":" + std::to_string(after_quiet) + ",\"position\":16}");
    expect_log({"FEED session=6 seq=6 pos=16 -> token " + std::to_string(after_quiet)});
}

// --timing: one TIMING line after the FEED lines of each computation, with
// its first sequence, its positions and a compute time; on the tail too.
TEST_F(FeedBatchTest, TimingFollowsEachComputation) {
    start(2, 4, {"--threads", "2", "--timing"});
    StagePeer p;
    connect(p);
    greet_batched(p, 4);
    open_session(p, 7, "{\"sampling\":{\"temp\":0,\"penalty_repeat\":1}}");
    auto expect_timing = [&](const std::string & head) {
        std::string got;
        ASSERT_TRUE(server.next_line(&got));
        ASSERT_EQ(got.substr(0, head.size()), head) << got;
        const std::string us = got.substr(head.size());
        ASSERT_FALSE(us.empty()) << got;
        EXPECT_EQ(us.find_first_not_of("0123456789"), std::string::npos) << got;
    };
    std::string quiet = batch_of(0, 3);
    set_no_token_mark(&quiet, true);
    ASSERT_TRUE(p.conn.send(feed_frame(7, 0, quiet)));
    receive_outs(p, 0, 3);
    expect_log({"FEED session=7 seq=0 pos=0", "FEED session=7 seq=1 pos=1", "FEED session=7 seq=2 pos=2"});
    expect_timing("TIMING session=7 seq=0 positions=3 compute_us=");
    const std::string out = p.feed(7, 3, 3);
    ASSERT_EQ(out.substr(0, 9), "{\"token\":") << out;
    std::string line;
    ASSERT_TRUE(server.next_line(&line));
    const std::string sampled = "FEED session=7 seq=3 pos=3 -> token ";
    EXPECT_EQ(line.substr(0, sampled.size()), sampled) << line;
    expect_timing("TIMING session=7 seq=3 positions=1 compute_us=");
    // a refused FEED computed nothing and has no line
    expect_refused(p, feed_frame(7, 9, test_vector(9)), "OUT_OF_ORDER", "sequence 9 but next expected is 4");
    p.call(make_frame(FRAME_DONE, 7, 0, ""));
    expect_log({"DONE session=7 feeds=4 seqs=0..3"});
}

// The grant keeps every batched FEED frame within the bound, at whatever
// width: the most positions that fit, never more than asked or 512, and one
// position where even two do not fit (a single FEED goes as ever).
TEST(FeedBatchGrant, FramesStayWithinTheBoundAtEveryWidth) {
    struct Case {
        std::int32_t width;
        std::int64_t asked;
        std::uint32_t granted;
    } cases[] = {
        {64, 100000, 512}, {64, 7, 7}, {896, 512, 292}, {1024, 512, 255}, {4096, 512, 63}, {4096, 64, 63},
        {4096, 2, 2}, {16384, 512, 15}, {131072, 512, 1}, {1 << 22, 512, 1},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE("width " + std::to_string(c.width) + ", asked " + std::to_string(c.asked));
        Json hello;
        ASSERT_TRUE(parse_json("{\"feed_batch\":" + std::to_string(c.asked) + "}", hello));
        std::uint32_t batch = 0;
        bool no_token = true;
        EXPECT_EQ(negotiate_feed_batch(hello, c.width, &batch, &no_token),
                  ",\"feed_batch\":" + std::to_string(c.granted));
        EXPECT_EQ(batch, c.granted);
        EXPECT_FALSE(no_token); // not asked for
        if (c.width > 131072) {
            continue; // too large to build here; the one position is a single FEED
        }
        // the frame a client sends for the whole grant, and for one position more
        std::vector<float> values(static_cast<std::size_t>(c.width) * (c.granted + 1), 0.5f);
        const Frame granted = feed_frame(1, 0, make_vector_payload(0, values.data(), values.size() - c.width));
        if (c.granted > 1) {
            EXPECT_LE(encode_frame(granted).size(), kMaxBatchedFeedFrame);
        }
        if (c.granted < c.asked && c.granted < 512) {
            const Frame more = feed_frame(1, 0, make_vector_payload(0, values.data(), values.size()));
            EXPECT_GT(encode_frame(more).size(), kMaxBatchedFeedFrame);
        }
    }
}

} // namespace
