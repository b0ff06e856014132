// FEED round trip on loopback against a plain TCP echo of the same bytes.
//
//   bench_feed_rtt [--width 4096] [--n 2000] [--threads 4] [--spin-us N] [--cores "8/9-12"]
//
// The stage is the first layer of a generated model of the given width with
// one head of size 32, one KV head and a feed-forward of 32 (q4_0): every
// projection is width x 32, so the window computes almost nothing;
// that compute, measured in-process, is printed too, so the protocol's own
// cost shows as (FEED - compute) / echo.
// --spin-us sets the server's compute and socket spin and the client's socket
// spin (default: the library's stage default). --cores puts the client (with
// the echo and the in-process window) on the first list and the server on the
// second; without it both share the cores the benchmark was started on.
#include "bench_support.h"
#include "client_frames.h"
#include "stage_connection.h"

#include "qor_trainer.h"

#include <algorithm>
#include <thread>

namespace {

// A plain echo: reads `len` bytes, writes them back, until the peer leaves.
void echo_server(Socket listener, std::size_t len) {
    Socket c = kInvalidSocket;
    while (net_accept(listener, &c, 1000) != AcceptResult::accepted) {
    }
    net_set_nodelay(c);
    std::string buf(len, '\0');
    while (true) {
        std::size_t got = 0;
        while (got < len) {
            const std::ptrdiff_t n = net_recv(c, &buf[got], len - got);
            if (n <= 0) {
                net_close(c);
                return;
            }
            got += static_cast<std::size_t>(n);
        }
        if (!net_send_all(c, buf.data(), len)) {
            break;
        }
    }
    net_close(c);
}

} // namespace

int main(int argc, char ** argv) {
    const int width = std::stoi(arg_value(argc, argv, "--width", "4096"));
    const int n = std::stoi(arg_value(argc, argv, "--n", "2000"));
    const std::string threads = arg_value(argc, argv, "--threads", "4");
    const int spin_us = std::stoi(arg_value(argc, argv, "--spin-us", "-1"));
    const std::vector<std::string> cores = split_text(arg_value(argc, argv, "--cores", ""), '/');
    if (!cores.empty() && cores.size() != 2) {
        std::fprintf(stderr, "--cores must name the client's and the server's cores: \"CLIENT/SERVER\"\n");
        return 2;
    }
    const std::string model = bench_model("feed-hd32-w" + std::to_string(width) + ".gguf",
                                          "--arch llama --layers 2 --embd " + std::to_string(width) +
                                              " --heads 1 --kv-heads 1 --head-dim 32 --ff 32 --type q4_0");

    // --timing: the server reports each FEED's compute, so that the rest of
    // the round trip (wire and wake-ups) is measured FEED by FEED
    std::vector<std::string> server_args = {"--threads", threads, "--ctx", std::to_string(n + 64), "--timing"};
    if (spin_us >= 0) {
        server_args.insert(server_args.end(), {"--spin-us", std::to_string(spin_us)});
    }
    if (!cores.empty() && !use_cores(cores[1])) {
        return 2;
    }
    ServerProcess server;
    if (!server.start_stage(model, 0, 1, server_args)) {
        std::fprintf(stderr, "server did not start: %s\n", server.stderr_text().c_str());
        return 1;
    }
    // The same window in this process (timed below, on the server's cores);
    // its spin is the client's.
    char err[512] = {0};
    qor_stage local = qor_stage_create(model.c_str(), 0, 1, n + 64, 1, std::stoi(threads), err, sizeof err);
    if (local != nullptr && spin_us >= 0) {
        qor_stage_set_spin(local, spin_us);
    }
    const int client_spin_us = local != nullptr ? qor_stage_spin(local) : 0;
    if (!cores.empty() && !use_cores(cores[0])) {
        return 2;
    }
    StageConnection conn;
    conn.open("127.0.0.1", static_cast<std::uint16_t>(server.port), 0, client_spin_us);
    Frame r;
    conn.send(hello_frame(1, server.model_hash(), 0, 1, width));
    conn.receive(&r);
    conn.send(open_frame(1, nullptr));
    conn.receive(&r);
    if (r.type != FRAME_OPEN_ACK) {
        std::fprintf(stderr, "OPEN failed: %s\n", describe_reply(r).c_str());
        return 1;
    }

    std::vector<float> v(static_cast<std::size_t>(width), 0.01f);
    std::vector<double> feed_times;
    std::string server_log;
    std::size_t sent_bytes = 0, received_bytes = 0;
    for (int i = 0; i < n; ++i) {
        const Frame f = feed_frame(1, static_cast<std::uint64_t>(i), make_vector_payload(i, v.data(), v.size()));
        const double t0 = now_seconds();
        conn.send(f);
        conn.receive(&r);
        feed_times.push_back(now_seconds() - t0);
        if (r.type != FRAME_OUT) {
            std::fprintf(stderr, "FEED %d: %s\n", i, describe_reply(r).c_str());
            return 1;
        }
        sent_bytes += kFrameHeaderSize + f.payload.size();
        if (i % 256 == 0) {
            server_log += server.take_pending_output();
        }
        received_bytes += kFrameHeaderSize + r.payload.size();
    }
    conn.close();
    server_log += server.take_pending_output(); // a FEED's line is written before its OUT leaves
    std::vector<double> beyond_compute; // FEED by FEED: the round trip less the server's compute
    for (const StageComputeTime & t : stage_compute_times(server_log)) {
        if (t.positions == 1 && t.sequence < feed_times.size()) {
            beyond_compute.push_back(feed_times[t.sequence] - t.seconds);
        }
    }

    // A plain TCP echo of the same number of bytes each way.
    const std::size_t len = sent_bytes / static_cast<std::size_t>(n);
    std::uint32_t addr = 0;
    net_parse_ipv4("127.0.0.1", &addr);
    Socket listener = net_tcp_socket();
    net_bind(listener, addr, 0);
    net_listen(listener, 1);
    std::thread echo([&] {
        if (!cores.empty()) {
            use_cores(cores[1]); // the echo answers from where the server did
        }
        echo_server(listener, len);
    });
    Socket c = net_connect("127.0.0.1", net_local_port(listener));
    std::string msg(len, 'x'), back(len, '\0');
    auto echo_once = [&] {
        net_send_all(c, msg.data(), len);
        std::size_t got = 0;
        while (got < len) {
            const std::ptrdiff_t k = net_recv(c, &back[got], len - got);
            if (k <= 0) {
                break;
            }
            got += static_cast<std::size_t>(k);
        }
    };
    std::vector<double> echo_times;
    for (int i = 0; i < n; ++i) {
        const double t0 = now_seconds();
        echo_once();
        echo_times.push_back(now_seconds() - t0);
    }

    // The same window in this process: what the stage itself costs. Each
    // feed follows an echo round trip, so the compute threads have waited as
    // long as the server's do between FEEDs (a waiting core comes back cold).
    if (!cores.empty()) {
        use_cores(cores[1]);
    }
    std::vector<float> out(v.size());
    std::vector<double> compute_times, hot_times;
    for (int i = 0; i < n && local != nullptr; ++i) {
        echo_once();
        const double t0 = now_seconds();
        qor_stage_feed_hidden(local, 0, v.data(), 1, i, out.data(), err, sizeof err);
        compute_times.push_back(now_seconds() - t0);
    }
    qor_stage_clear_seq(local, 0);
    for (int i = 0; i < n && local != nullptr; ++i) {
        const double t0 = now_seconds();
        qor_stage_feed_hidden(local, 0, v.data(), 1, i, out.data(), err, sizeof err);
        hot_times.push_back(now_seconds() - t0);
    }
    qor_stage_destroy(local);
    net_close(c);
    echo.join();
    net_close(listener);

    const double feed = median(feed_times), compute = median(compute_times), plain = median(echo_times);
    std::printf("width %d, %d FEEDs, socket spin %d us, %s, median times (%s)\n", width, n, client_spin_us,
                cores.empty() ? "shared cores" : ("cores " + arg_value(argc, argv, "--cores", "")).c_str(),
                machine_load().c_str());
    std::printf("  FEED/OUT round trip   %9.1f us\n", feed * 1e6);
    std::printf("  window compute        %9.1f us (in-process, idle between feeds like the server)\n",
                compute * 1e6);
    std::printf("  window compute, hot   %9.1f us (in-process, back to back)\n", median(hot_times) * 1e6);
    std::printf("  plain TCP echo        %9.1f us (%zu bytes each way)\n", plain * 1e6, len);
    std::printf("  FEED / echo           %9.2f\n", feed / plain);
    std::printf("  (FEED - compute)/echo %9.2f (the window's compute in this process)\n", (feed - compute) / plain);
    if (beyond_compute.size() == feed_times.size()) {
        const double beyond = median(beyond_compute);
        std::printf("  FEED - server compute %9.1f us (FEED by FEED, its --timing lines: wire and wake-ups)\n",
                    beyond * 1e6);
        std::printf("  that / echo           %9.2f (goal <= 1.5)\n", beyond / plain);
    } else {
        std::printf("  the server reported %zu of %zu FEEDs' compute\n", beyond_compute.size(), feed_times.size());
    }
    std::printf("  bytes per token       %zu out, %zu back (goal %d each way)\n", sent_bytes / n, received_bytes / n,
                32 + 12 + 4 * width);
    server.send_signal(SIGTERM);
    server.wait_exit();
    return 0;
}
