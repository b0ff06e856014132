// A test that runs one real qor-stage-server on a generated model and
// follows its log line by line.
#pragma once

#include "server_process.h"
#include "stage_peer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

inline std::string hash_of(const std::string & ready) {
    const std::size_t a = ready.find("model_hash=") + 11;
    return ready.substr(a, ready.find(' ', a) - a);
}

class StageServerTest : public ::testing::Test {
protected:
    // A non-tail window [0, 2) of the 4-layer tiny llama unless told otherwise.
    void start(int from = 0, int to = 2, std::vector<std::string> extra = {}) {
        from_ = from;
        to_ = to;
        ASSERT_TRUE(server.start_stage(test_model("tiny-llama.gguf"), from, to, std::move(extra)))
            << server.stderr_text();
        hash = hash_of(server.ready_line);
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
