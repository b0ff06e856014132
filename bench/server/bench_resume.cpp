// RESUME of many retained OUTs: the time from sending RESUME until the last
// replayed frame is in.
//
//   bench_resume [--outs 10000] [--width 64]
#include "bench_support.h"
#include "client_frames.h"
#include "stage_connection.h"

// Starts a stage server on a small generated model, fills one session with OUTs over a first
// connection, leaves it without DONE, then greets again on a second connection and times the
// replay. Both connections name session 1, which ties the replay to the OUTs produced earlier.
// Replayed frames are checked by type and number, not by content, and a break in either phase ends
// the run with status 1.
int main(int argc, char ** argv) {
    const int outs = std::stoi(arg_value(argc, argv, "--outs", "10000"));
    const int width = std::stoi(arg_value(argc, argv, "--width", "64"));
    const std::string model = bench_model("resume-w" + std::to_string(width) + ".gguf",
                                          "--arch llama --layers 2 --embd " + std::to_string(width) +
                                              " --heads 1 --kv-heads 1 --ff 32");
    ServerProcess server;
    // Each FEED takes one position, so the context grows with outs: the default 10000 gives --ctx
    // 10064.
    if (!server.start_stage(model, 0, 1, {"--ctx", std::to_string(outs + 64)})) {
        std::fprintf(stderr, "server did not start: %s\n", server.stderr_text().c_str());
        return 1;
    }
    const std::string hash = server.model_hash();
    std::vector<float> v(static_cast<std::size_t>(width), 0.02f);
    Frame r;
    {
        StageConnection conn;
        conn.open("127.0.0.1", static_cast<std::uint16_t>(server.port), 0);
        conn.send(hello_frame(1, hash, 0, 1, width));
        conn.receive(&r);
        conn.send(open_frame(1, nullptr));
        conn.receive(&r);
        const double t0 = now_seconds();
        for (int i = 0; i < outs; ++i) {
            conn.send(feed_frame(1, static_cast<std::uint64_t>(i), make_vector_payload(i, v.data(), v.size())));
            // Waiting for each OUT before the next FEED means that the whole set has been produced
            // before this connection goes away.
            if (conn.receive(&r) != ReadStatus::frame || r.type != FRAME_OUT) {
                std::fprintf(stderr, "FEED %d failed\n", i);
                return 1;
            }
            // Runs at i = 0, 256, 512 and so on, so that the server's output doesn't pile up
            // during a long feed.
            if (i % 256 == 0) {
                server.discard_pending_output();
            }
        }
        std::printf("fed %d positions in %.2f s\n", outs, now_seconds() - t0);
    }
    StageConnection conn;
    conn.open("127.0.0.1", static_cast<std::uint16_t>(server.port), 0);
    conn.send(hello_frame(1, hash, 0, 1, width));
    conn.receive(&r);
    const double t0 = now_seconds();
    // Sequences start at 0, so -1 says that nothing was received yet and the replay has to cover
    // all the OUTs.
    conn.send(resume_frame(1, -1));
    // The direct reply to RESUME comes before the replayed frames; its time counts, its bytes
    // don't.
    conn.receive(&r);
    std::size_t bytes = 0;
    for (int i = 0; i < outs; ++i) {
        if (conn.receive(&r) != ReadStatus::frame || r.type != FRAME_OUT) {
            std::fprintf(stderr, "replay broke at %d\n", i);
            return 1;
        }
        bytes += kFrameHeaderSize + r.payload.size();
    }
    const double t = now_seconds() - t0;
    std::printf("RESUME of %d OUTs (width %d): %.1f ms until the last replayed frame, %.1f MB, %.0f MB/s\n", outs,
                width, t * 1e3, bytes / 1e6, bytes / 1e6 / t);
    server.send_signal(SIGTERM);
    server.wait_exit();
    return 0;
}
