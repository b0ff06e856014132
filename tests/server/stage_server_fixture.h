// A test that runs one real qor-stage-server on a generated model and
// follows its log line by line.
#pragma once

#include "server_process.h"
#include "stage_peer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

class StageServerTest : public ::testing::Test {
protected:
    // A non-tail window [0, 2) of the 4-layer tiny llama unless told otherwise.
    void start(int from = 0, int to = 2, std::vector<std::string> extra = {}) {
        from_ = from;
        to_ = to;
        ASSERT_TRUE(server.start_stage(test_model("tiny-llama.gguf"), from, to, std::move(extra)))
            << server.stderr_text();
        hash = server.model_hash();
    }
    void connect(StagePeer & p) {
        ASSERT_TRUE(p.connect(server.port));
        expect_log({"CONNECT"});
    }
    void expect_log(const std::vector<std::string> & lines) {
        for (const std::string & want : lines) {
            std::string got;
            ASSERT_TRUE(server.next_line(&got)) << "no log line, wanted: " << want;
            EXPECT_EQ(got, want);
        }
    }
    void greet(StagePeer & p, std::uint64_t session = 1) {
        p.greet(hash, from_, to_, session);
        expect_log({"HELLO ok session=" + std::to_string(session)});
    }
    // OPENs `session` and expects its log line.
    void open_session(StagePeer & p, std::uint64_t session, const std::string & body = "{}",
                      long long first_position = 0) {
        p.open(session, body);
        expect_log({"OPEN session=" + std::to_string(session) + " first_position=" + std::to_string(first_position)});
    }
    // FEEDs sequence `seq` at `position`, expects its log line and returns the OUT payload.
    std::string feed_logged(StagePeer & p, std::uint64_t session, std::uint64_t seq, std::uint64_t position) {
        const std::string out = p.feed(session, seq, position);
        expect_log({"FEED session=" + std::to_string(session) + " seq=" + std::to_string(seq) +
                    " pos=" + std::to_string(position)});
        return out;
    }
    // Ends `session` with DONE and expects its log line, which names what it
    // retained (e.g. "feeds=1 seqs=0..0").
    void done_session(StagePeer & p, std::uint64_t session, const std::string & retained) {
        ASSERT_EQ(p.call(done_frame(session, 0)).type, FRAME_DONE);
        expect_log({"DONE session=" + std::to_string(session) + " " + retained});
    }
    // Takes up a detached session holding OUTs 0..n_outs-1 on `p`: RESUME
    // after the last but one replays the last alone.
    void expect_resume_replays_the_last(StagePeer & p, std::uint64_t session, std::uint64_t n_outs) {
        const Frame ack = p.call(resume_frame(session, static_cast<std::int64_t>(n_outs) - 2));
        EXPECT_EQ(ack.payload, "{\"last_contiguous\":" + std::to_string(n_outs - 1) + ",\"next_sequence\":" +
                                   std::to_string(n_outs) + ",\"replayed_outs\":1}");
        EXPECT_EQ(p.receive().sequence, n_outs - 1);
    }
    void expect_refused(StagePeer & p, const Frame & request, const std::string & code, const std::string & message) {
        Frame r = p.call(request);
        ASSERT_EQ(r.type, FRAME_REFUSED);
        EXPECT_EQ(r.session_id, request.session_id);
        EXPECT_EQ(r.sequence, request.sequence);
        EXPECT_EQ(r.payload, "{\"code\":\"" + code + "\",\"message\":\"" + message + "\"}");
        expect_log({"REFUSED code=" + code + " msg=" + message});
    }

    ServerProcess server;
    std::string hash;
    int from_ = 0, to_ = 2;
};
