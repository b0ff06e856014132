// A test's side of one connection to a stage server, with the handful of
// requests the tests make over and over.
#pragma once

#include "byte_order.h"
#include "client_frames.h"
#include "stage_connection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

inline std::string hello_body(const std::string & hash, const std::string & from, const std::string & to,
                              const std::string & dtype = "\"float32\"", const std::string & width = "64") {
    return "{\"model_hash\":\"" + hash + "\",\"layer_from\":" + from + ",\"layer_to\":" + to + ",\"dtype\":" + dtype +
           ",\"hidden_size\":" + width + "}";
}

// A FEED payload of `width` floats derived from the position, so that equal
// inputs give equal outputs.
inline std::string test_vector(std::uint64_t position, int width = 64) {
    std::vector<float> v(static_cast<std::size_t>(width));
    for (int i = 0; i < width; ++i) {
        v[static_cast<std::size_t>(i)] = 0.01f * static_cast<float>((i * 7 + position * 13) % 97) - 0.5f;
    }
    return make_vector_payload(position, v.data(), v.size());
}

struct StagePeer {
    StageConnection conn;

    bool connect(int port, int timeout_ms = 20000) {
        return conn.open("127.0.0.1", static_cast<std::uint16_t>(port), timeout_ms);
    }
    // Sends one frame and reads one; a missing reply is a test failure.
    Frame call(const Frame & f) {
        Frame reply;
        EXPECT_TRUE(conn.send(f));
        EXPECT_EQ(conn.receive(&reply), ReadStatus::frame) << "no reply to frame type " << int(f.type);
        return reply;
    }
    Frame receive() {
        Frame reply;
        EXPECT_EQ(conn.receive(&reply), ReadStatus::frame);
        return reply;
    }
    void greet(const std::string & hash, int from, int to, std::uint64_t session = 1) {
        Frame r = call(hello_frame(session, hash, from, to, 64));
        ASSERT_EQ(r.type, FRAME_HELLO_ACK) << describe_reply(r);
    }
    void open(std::uint64_t session, const std::string & body = "{}") {
        Frame r = call(make_frame(FRAME_OPEN, session, 0, body));
        ASSERT_EQ(r.type, FRAME_OPEN_ACK) << describe_reply(r);
    }
    // FEEDs sequence `seq` at `position` and returns the OUT payload.
    std::string feed(std::uint64_t session, std::uint64_t seq, std::uint64_t position) {
        Frame r = call(feed_frame(session, seq, test_vector(position)));
        EXPECT_EQ(r.type, FRAME_OUT) << describe_reply(r);
        EXPECT_EQ(r.sequence, seq);
        return r.payload;
    }
};
