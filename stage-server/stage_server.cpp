// Start-up, the accept loop and the orderly shutdown of qor-stage-server.
#include "stage_server.h"

#include "access_key.h"
#include "handler.h"
#include "log_line.h"
#include "net.h"
#include "server_options.h"
#include "digest_cache.h"
#include "stop_signal.h"

#include <chrono>
#include <cstdio>
#include <exception>

namespace {

// How long one wait for a connection lasts before the stop flag is read
// again (and an abandoned session may expire).
constexpr int kAcceptWaitMs = 200;

// What start-up acquires, released in one place in the shutdown order.
struct Resources {
    ServerState state;
    Socket listener = kInvalidSocket;
    bool net_started = false;

    ~Resources() {
        state.session.reset(); // no stage call, nothing logged
        qor_stage_destroy(state.stage);
        net_close(listener);
        if (net_started) {
            net_cleanup();
        }
    }
};

// Each failure writes its message to standard error; false ends with status 1.
bool start(const ServerOptions & opt, Resources & r) {
    // Before the model, which may take long to load.
    if (!opt.key_file.empty()) {
        std::string error;
        if (!read_access_key(opt.key_file, &r.state.access_key, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return false;
        }
    }
    r.state.limits = opt.limits;
    char err[512] = {0};
    r.state.stage = qor_stage_create(opt.model.c_str(), opt.layer_from, opt.layer_to, opt.ctx, 1, opt.threads, err,
                                     sizeof err);
    if (r.state.stage == nullptr) {
        std::fprintf(stderr, "stage create failed: %s\n", err);
        return false;
    }
    if (opt.mlock) {
        if (qor_stage_lock_weights(r.state.stage, err, sizeof err) != 0) {
            std::fprintf(stderr, "%s\n", err);
            return false;
        }
        log_line("MLOCK bytes=" + std::to_string(qor_stage_locked_bytes(r.state.stage)));
    }
    if (opt.spin_us >= 0) {
        qor_stage_set_spin(r.state.stage, opt.spin_us);
    }
    r.state.spin_us = qor_stage_spin(r.state.stage);
    r.state.timing = opt.timing;
    std::string hash = opt.model_hash;
    if (hash.empty()) {
        hash = model_file_digest(opt.model);
        if (hash.empty()) {
            std::fprintf(stderr, "failed to hash model file\n");
            return false;
        }
    }
    if (!net_startup()) {
        std::fprintf(stderr, "WSAStartup failed\n");
        return false;
    }
    r.net_started = true;
    r.listener = net_tcp_socket();
    if (r.listener == kInvalidSocket) {
        net_perror("socket");
        return false;
    }
    net_set_reuseaddr(r.listener);
    std::uint32_t addr = 0;
    if (!net_parse_ipv4(opt.host, &addr)) {
        std::fprintf(stderr, "bad host: %s\n", opt.host.c_str());
        return false;
    }
    if (!net_bind(r.listener, addr, static_cast<std::uint16_t>(opt.port))) {
        net_perror("bind");
        return false;
    }
    if (!net_listen(r.listener, 4)) {
        net_perror("listen");
        return false;
    }
    install_stop_signals();

    ServerState & s = r.state;
    s.model_hash = hash;
    s.layer_from = opt.layer_from;
    s.layer_to = opt.layer_to;
    s.hidden_size = qor_stage_n_embd(s.stage);
    s.tail = qor_stage_is_tail(s.stage) != 0;
    log_line("READY model_hash=" + s.model_hash + " range=[" + std::to_string(s.layer_from) + "," +
             std::to_string(s.layer_to) + ") hidden_size=" + std::to_string(s.hidden_size) + (s.tail ? " tail=1" : "") +
             " listen=" + opt.host + ":" + std::to_string(opt.port));
    return true;
}

void serve_connection(ServerState & state, Socket c) {
    net_set_nodelay(c);
    log_line("CONNECT");
    Handler h(&state, c);
    try {
        h.serve();
    } catch (const std::exception & e) {
        // Not a refusal (memory exhaustion and the like): this connection
        // ends, the server and the session stay.
        std::fprintf(stderr, "connection failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "connection failed\n");
    }
    h.detach();
    net_close(c);
    log_line("DISCONNECT");
}

void accept_loop(Resources & r) {
    while (!g_stop) {
        const auto now = std::chrono::steady_clock::now();
        expire_detached_session(r.state, now);
        r.state.refusal_log.tick(now);
        Socket c = kInvalidSocket;
        switch (net_accept(r.listener, &c, kAcceptWaitMs)) {
        case AcceptResult::accepted:
            serve_connection(r.state, c);
            break;
        case AcceptResult::waited:
            break;
        case AcceptResult::connection_lost:
            net_perror("accept"); // one pending connection failed; keep listening
            break;
        case AcceptResult::failed:
            net_perror("accept");
            return;
        }
    }
}

} // namespace

int run_stage_server(int argc, char ** argv) {
    ServerOptions opt;
    if (const int usage = parse_server_options(argc, argv, &opt)) {
        return usage;
    }
    {
        Resources r;
        if (!start(opt, r)) {
            return 1;
        }
        accept_loop(r);
        r.state.refusal_log.flush();
    }
    log_line("STOP");
    return 0;
}
