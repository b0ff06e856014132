// A bounded soak of one qor-stage-server on loopback under mixed hostile
// traffic: random bytes, cut frames, silent clients, clients that never read,
// bursts of short connections, huge and deeply nested JSON, abandoned
// sessions and refused requests of every kind. After every round a
// deterministic session (HELLO, OPEN, 8 FEEDs, DONE) must give the same
// outputs as the first one. Prints connections, frames, refusals, the
// server's log events and its RSS before, after warm-up, at the peak and at
// the end.
//
//   bench_soak [--seconds 300] [--rounds 100000] [--seed 1] [--trace 1]
//
// --trace 1 prints the time each hostile client took (kinds by number, in
// the order of Soak::all_kinds).
//
// The server runs with short bounds (0.5 s to greet, per frame and per
// reply, 2 s idle, 1 s session expiry) so that stalled clients turn over fast.
#include "bench_support.h"
#include "client_frames.h"
#include "loopback_dial.h"
#include "stage_connection.h"

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <thread>

namespace {

constexpr int kWidth = 64;

struct Counts {
    long connections = 0;
    long frames_sent = 0;
    long refused_received = 0; // REFUSED frames the clients read
    long health_checks = 0;
    long health_equal = 0;
    long busy_waits = 0; // health OPENs that found an abandoned session still held
};

// The server's log, read on a thread of its own so the pipe never fills.
class LogTally {
public:
    explicit LogTally(ServerProcess & s) : server_(s), thread_([this] { run(); }) {}
    ~LogTally() { join(); }
    // Returns once the server has logged "STOP" (or its output ended).
    void join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    std::map<std::string, long> snapshot() {
        std::lock_guard<std::mutex> lock(mu_);
        return counts_;
    }

private:
    void run() {
        std::string line;
        while (server_.next_line(&line, 60 * 60 * 1000)) {
            std::lock_guard<std::mutex> lock(mu_);
            counts_["log bytes"] += static_cast<long>(line.size() + 1);
            if (line.rfind("SUPPRESSED refused=", 0) == 0) {
                counts_["REFUSED (suppressed)"] += std::stol(line.substr(19));
            }
            if (line.rfind("TIMEOUT ", 0) == 0) {
                ++counts_[line.substr(0, line.find(" limit_ms"))]; // by kind
                continue;
            }
            ++counts_[line.substr(0, line.find(' '))];
            if (line == "STOP") {
                return;
            }
        }
    }

    ServerProcess & server_;
    std::mutex mu_;
    std::map<std::string, long> counts_;
    std::thread thread_;
};

long status_kb(pid_t pid, const char * field) {
    FILE * f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    long kb = -1;
    char line[256];
    while (f && std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, field, std::strlen(field)) == 0) {
            kb = std::atol(line + std::strlen(field) + 1);
        }
    }
    if (f) {
        std::fclose(f);
    }
    return kb;
}

// Reads whatever comes until the server closes; counts REFUSED frames.
void drain(Socket s, Counts & c) {
    SocketSource src(s);
    Frame f;
    const char * error = nullptr;
    while (read_frame(src, &f, &error) == ReadStatus::frame) {
        c.refused_received += f.type == FRAME_REFUSED;
    }
}

std::string test_vector(std::uint64_t position) {
    std::vector<float> v(kWidth);
    for (int i = 0; i < kWidth; ++i) {
        v[static_cast<std::size_t>(i)] = 0.01f * static_cast<float>((i * 7 + position * 13) % 97) - 0.5f;
    }
    return make_vector_payload(position, v.data(), v.size());
}

class Soak {
public:
    Soak(int port, std::string hash, std::uint32_t seed) : port_(port), hash_(std::move(hash)), rng_(seed) {}

    using Kind = void (Soak::*)();
    static const std::vector<Kind> & all_kinds() {
        static const std::vector<Kind> kinds = {&Soak::random_bytes, &Soak::cut_frame,  &Soak::silent,
                                                &Soak::non_reader,   &Soak::burst,      &Soak::huge_json,
                                                &Soak::abandoned,    &Soak::bad_requests};
        return kinds;
    }
    static int kind_index(Kind k) {
        const auto & all = all_kinds();
        return static_cast<int>(std::find(all.begin(), all.end(), k) - all.begin());
    }

    // Every kind of hostile client once, in a random order.
    void round() {
        std::vector<Kind> kinds = all_kinds();
        std::shuffle(kinds.begin(), kinds.end(), rng_);
        for (auto kind : kinds) {
            const double t = now_seconds();
            (this->*kind)();
            if (trace) {
                std::fprintf(stderr, "kind %d: %.3f s\n", kind_index(kind), now_seconds() - t);
            }
        }
    }

    // The deterministic session; true when its outputs equal the first run's.
    bool health_check() {
        ++counts.health_checks;
        StageConnection conn;
        Frame r;
        if (!open(conn) || !conn.send(hello_frame(1, hash_, 0, 2, kWidth)) || conn.receive(&r) != ReadStatus::frame ||
            r.type != FRAME_HELLO_ACK) {
            return false;
        }
        // An abandoned session holds the slot until it expires (1 s).
        for (int attempt = 0;; ++attempt) {
            if (!conn.send(open_frame(1, nullptr)) || conn.receive(&r) != ReadStatus::frame) {
                return false;
            }
            if (r.type == FRAME_OPEN_ACK) {
                break;
            }
            RefusalReply refusal;
            if (!read_refusal(r, &refusal) || refusal.code != "BUSY" || attempt > 30) {
                return false;
            }
            ++counts.busy_waits;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::vector<std::string> outs;
        for (std::uint64_t s = 0; s < 8; ++s) {
            if (!conn.send(feed_frame(1, s, test_vector(s))) || conn.receive(&r) != ReadStatus::frame ||
                r.type != FRAME_OUT) {
                return false;
            }
            outs.push_back(r.payload);
        }
        if (!conn.send(done_frame(1, 0)) || conn.receive(&r) != ReadStatus::frame || r.type != FRAME_DONE) {
            return false;
        }
        if (reference_.empty()) {
            reference_ = outs;
        }
        const bool equal = outs == reference_;
        counts.health_equal += equal;
        return equal;
    }

    Counts counts;
    bool trace = false;

private:
    bool open(StageConnection & conn) {
        ++counts.connections;
        return conn.open("127.0.0.1", static_cast<std::uint16_t>(port_), 20000);
    }
    Socket dial_counted(bool small) {
        ++counts.connections;
        return dial_loopback(port_, small);
    }
    bool send(Socket s, const Frame & f) {
        ++counts.frames_sent;
        const std::string w = encode_frame(f);
        return net_send_all(s, w.data(), w.size());
    }
    std::string random_text(std::size_t n) {
        std::string t(n, '\0');
        for (char & ch : t) {
            ch = static_cast<char>(rng_() & 0xff);
        }
        return t;
    }

    void random_bytes() {
        Socket s = dial_counted(false);
        // Now and then a valid magic and version, so the rest is read as a header.
        std::string bytes = random_text(1 + rng_() % 4096);
        if (rng_() % 2 == 0 && bytes.size() >= 5) {
            bytes.replace(0, 5, "FDSP\x01");
        }
        net_send_all(s, bytes.data(), bytes.size());
        shutdown(s, SHUT_WR);
        drain(s, counts);
        net_close(s);
    }

    void cut_frame() {
        Socket s = dial_counted(false);
        // Half the time greeted first, so that the frame's own bound ends a stall.
        if (rng_() % 2 == 0) {
            send(s, hello_frame(7, hash_, 0, 2, kWidth));
            SocketSource src(s);
            Frame ack;
            const char * error = nullptr;
            read_frame(src, &ack, &error);
        }
        const std::string w = encode_frame(hello_frame(7, hash_, 0, 2, kWidth));
        const std::size_t keep = 1 + rng_() % (w.size() - 1);
        net_send_all(s, w.data(), keep);
        if (rng_() % 2 == 0) {
            shutdown(s, SHUT_WR); // closes inside the frame
        }                         // or stalls inside it until the frame bound
        drain(s, counts);
        net_close(s);
    }

    void silent() {
        Socket s = dial_counted(false);
        drain(s, counts); // until the greeting bound closes it
        net_close(s);
    }

    void non_reader() {
        Socket s = dial_counted(true);
        if (send(s, hello_frame(3, hash_, 0, 2, kWidth))) {
            // Refused frames whose replies it never reads, until the server gives up.
            std::string batch;
            for (int i = 0; i < 64; ++i) {
                batch += encode_frame(raw_out_frame(static_cast<std::uint64_t>(i)));
            }
            for (int i = 0; i < 2000; ++i) {
                counts.frames_sent += 64;
                if (!net_send_all(s, batch.data(), batch.size())) {
                    break;
                }
            }
            // Still not reading: wait until the server gives up on it.
            pollfd p{s, POLLRDHUP, 0};
            ::poll(&p, 1, 10000);
        }
        net_close(s);
    }

    void burst() {
        for (int i = 0; i < 16; ++i) {
            Socket s = dial_counted(false);
            if (i % 2 == 0) {
                send(s, raw_out_frame(0));
            }
            net_close(s); // without reading
        }
    }

    void huge_json() {
        Socket s = dial_counted(false);
        // HELLOs of a 16 MiB array of zeros, of 60,000 nested brackets and of
        // a 60,000-byte hash: all refused, the connection carries on.
        std::string zeros = "[0";
        zeros.reserve(kMaxPayload);
        while (zeros.size() + 3 < kMaxPayload) {
            zeros += ",0";
        }
        zeros += "]";
        send(s, frame(FRAME_HELLO, 1, zeros));
        send(s, frame(FRAME_HELLO, 1, std::string(60000, '[')));
        send(s, frame(FRAME_HELLO, 1, "{\"model_hash\":\"" + std::string(60000, 'a') + "\"}"));
        shutdown(s, SHUT_WR);
        drain(s, counts);
        net_close(s);
    }

    void abandoned() {
        StageConnection conn;
        Frame r;
        if (!open(conn) || !conn.send(hello_frame(4, hash_, 0, 2, kWidth)) || conn.receive(&r) != ReadStatus::frame) {
            return;
        }
        const std::uint64_t id = 1000 + rng_() % 1000;
        if (!conn.send(open_frame(id, nullptr)) || conn.receive(&r) != ReadStatus::frame || r.type != FRAME_OPEN_ACK) {
            counts.refused_received += r.type == FRAME_REFUSED; // a session is still held
            return;
        }
        for (std::uint64_t s = 0; s < 1 + rng_() % 16; ++s) {
            counts.frames_sent += 1;
            if (!conn.send(feed_frame(id, s, test_vector(100 + s))) || conn.receive(&r) != ReadStatus::frame) {
                return;
            }
        }
        // Leaves without DONE, as a killed client does.
    }

    void bad_requests() {
        StageConnection conn;
        Frame r;
        if (!open(conn)) {
            return;
        }
        std::string nan_vector = test_vector(0);
        const float nan = std::nanf("");
        std::memcpy(&nan_vector[12 + 4 * (rng_() % kWidth)], &nan, 4);
        const std::vector<Frame> requests = {
            feed_frame(9, 0, test_vector(0)), // before HELLO
            hello_frame(9, hash_, 0, 3, kWidth),
            hello_frame(9, "0" + hash_.substr(1), 0, 2, kWidth),
            hello_frame(9, hash_, 0, 2, kWidth),
            open_frame(9, nullptr),
            feed_frame(9, 0, nan_vector),
            feed_frame(9, 0, test_vector(2147483647)),
            feed_frame(9, 0, test_vector(0xfffffff0ULL)),
            feed_frame(9, 5, test_vector(5)),
            frame(FRAME_RESUME, 9, "{\"last_out_received\":1e300}"),
            frame(FRAME_TRUNCATE, 9, "{\"from_position\":\"x\"}"),
            done_frame(12345, 0),
            done_frame(9, 0),
        };
        for (const Frame & f : requests) {
            ++counts.frames_sent;
            if (!conn.send(f) || conn.receive(&r) != ReadStatus::frame) {
                return;
            }
            counts.refused_received += r.type == FRAME_REFUSED;
        }
    }

    static Frame frame(std::uint8_t type, std::uint64_t session, std::string payload) {
        Frame f;
        f.type = type;
        f.session_id = session;
        f.payload = std::move(payload);
        return f;
    }
    static Frame raw_out_frame(std::uint64_t sequence) {
        Frame f = frame(FRAME_OUT, 1, "");
        f.sequence = sequence;
        return f;
    }

    int port_;
    std::string hash_;
    std::mt19937 rng_;
    std::vector<std::string> reference_;
};

} // namespace

int main(int argc, char ** argv) {
    const double seconds = std::stod(arg_value(argc, argv, "--seconds", "300"));
    const long max_rounds = std::stol(arg_value(argc, argv, "--rounds", "100000"));
    const std::uint32_t seed = static_cast<std::uint32_t>(std::stoul(arg_value(argc, argv, "--seed", "1")));
    const std::string model = bench_model("soak-llama-w64.gguf", "--arch llama --layers 4 --embd 64 --heads 2 "
                                                                 "--kv-heads 1 --ff 128");
    ServerProcess server;
    if (!server.start_stage(model, 0, 2,
                            {"--greet-timeout", "0.5", "--frame-timeout", "0.5", "--idle-timeout", "2",
                             "--send-timeout", "0.5", "--session-expiry", "1"})) {
        std::fprintf(stderr, "server did not start: %s\n", server.stderr_text().c_str());
        return 1;
    }
    const pid_t pid = server.pid();
    const long rss_before = status_kb(pid, "VmRSS:");
    std::printf("soak: %.0f s or %ld rounds, seed %u, %s\n", seconds, max_rounds, seed, machine_load().c_str());
    std::printf("RSS before: %ld kB\n", rss_before);
    std::fflush(stdout);

    // VmHWM is updated lazily, so the peak also takes the largest RSS sampled.
    long rss_warm = -1, rss_peak = rss_before, rounds = 0;
    int failed_checks = 0;
    LogTally tally(server);
    Soak soak(server.port, server.model_hash(), seed);
    soak.trace = arg_value(argc, argv, "--trace", "0") == "1";
    const double t0 = now_seconds();
    double next_report = t0 + 30;
    if (!soak.health_check()) {
        std::fprintf(stderr, "the first health check failed\n");
        ++failed_checks;
    }
    while (rounds < max_rounds && now_seconds() - t0 < seconds) {
        soak.round();
        ++rounds;
        failed_checks += !soak.health_check();
        const long rss = status_kb(pid, "VmRSS:");
        rss_peak = std::max({rss_peak, rss, status_kb(pid, "VmHWM:")});
        if (rounds == 5) {
            rss_warm = rss;
        }
        if (now_seconds() >= next_report) {
            next_report += 30;
            std::printf("  %5.0f s  round %4ld  RSS %ld kB  peak %ld kB  connections %ld  health %ld/%ld\n",
                        now_seconds() - t0, rounds, rss, rss_peak,
                        soak.counts.connections, soak.counts.health_equal, soak.counts.health_checks);
            std::fflush(stdout);
        }
    }
    const double elapsed = now_seconds() - t0;
    const long rss_after = status_kb(pid, "VmRSS:");
    rss_peak = std::max({rss_peak, rss_after, status_kb(pid, "VmHWM:")});
    server.send_signal(SIGTERM);
    tally.join();
    const int status = server.wait_exit();

    const Counts & c = soak.counts;
    std::printf("ran %.0f s, %ld rounds, %s\n", elapsed, rounds, machine_load().c_str());
    std::printf("connections %ld, frames sent %ld, REFUSED frames read by clients %ld\n", c.connections,
                c.frames_sent, c.refused_received);
    std::printf("health checks %ld, equal to the first %ld, failed %d; health OPENs that waited for an expiry %ld\n",
                c.health_checks, c.health_equal, failed_checks, c.busy_waits);
    std::printf("RSS before %ld kB, after warm-up (round 5) %ld kB, peak %ld kB, after %ld kB\n", rss_before,
                rss_warm, rss_peak, rss_after);
    std::printf("server log:");
    for (const auto & kv : tally.snapshot()) {
        std::printf(" %s %ld,", kv.first.c_str(), kv.second);
    }
    std::printf(" exit status %d\n", status);
    return failed_checks == 0 && status == 0 ? 0 : 1;
}
