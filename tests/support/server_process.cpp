#include "server_process.h"

#include "net.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

using Clock = std::chrono::steady_clock;

int free_loopback_port() {
    net_startup();
    Socket s = net_tcp_socket();
    std::uint32_t loopback = 0;
    int port = 0;
    if (s != kInvalidSocket && net_parse_ipv4("127.0.0.1", &loopback) && net_bind(s, loopback, 0)) {
        port = net_local_port(s);
    }
    net_close(s);
    return port;
}

std::string ServerProcess::model_hash() const {
    const std::size_t at = ready_line.find("model_hash=") + 11;
    return ready_line.substr(at, ready_line.find(' ', at) - at);
}

std::string stage_server_program() { return QOR_STAGE_SERVER; }

bool ServerProcess::spawn(const std::vector<std::string> & args) { return spawn_program(stage_server_program(), args); }

bool ServerProcess::spawn_program(const std::string & program, const std::vector<std::string> & args,
                                  const std::string & input_file) {
    program_ = program;
    args_ = args;
    input_file_ = input_file;
    out_buf_.clear();
    err_text_.clear();
    status_ = -1;
    return launch(args);
}

int ServerProcess::wait_exit(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = status_; // kept when no process runs
    while (!exited(&status)) {
        reap();
        if (Clock::now() > deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reap();
    // Output written before the exit is still readable through next_line.
    status_ = status;
    return status_;
}

bool ServerProcess::take_line(std::string * line) {
    const std::size_t nl = out_buf_.find('\n');
    if (nl == std::string::npos) {
        return false;
    }
    std::size_t end = nl;
#ifdef _WIN32
    if (nl > 0 && out_buf_[nl - 1] == '\r') {
        end = nl - 1; // the server's standard output is in text mode there: CR LF
    }
#endif
    *line = out_buf_.substr(0, end);
    out_buf_.erase(0, nl + 1);
    return true;
}

bool ServerProcess::next_line(std::string * line, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!take_line(line)) {
        if (!read_output(deadline)) {
            return take_line(line); // at the end of the output, or late: a whole line read last still counts
        }
    }
    return true;
}

std::string ServerProcess::rest_of_output(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (read_output(deadline)) {
    }
    std::string text;
    text.swap(out_buf_);
#ifdef _WIN32
    // standard output in text mode: CR LF
    std::string::size_type at = 0;
    while ((at = text.find("\r\n", at)) != std::string::npos) {
        text.erase(at, 1);
    }
#endif
    return text;
}

ProgramRun run_program(const std::string & program, const std::vector<std::string> & args,
                       const std::string & input_file, int timeout_ms) {
    ProgramRun run;
    ServerProcess p;
    if (!p.spawn_program(program, args, input_file)) {
        return run;
    }
    run.out = p.rest_of_output(timeout_ms);
    run.status = p.wait_exit(timeout_ms);
    run.err = p.stderr_text();
    return run;
}

bool ServerProcess::start_stage(const std::string & model, int from, int to, std::vector<std::string> extra) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        port = free_loopback_port();
        std::vector<std::string> args = {"--model", model, "--from", std::to_string(from), "--to",
                                         std::to_string(to), "--port", std::to_string(port)};
        // two compute threads unless the caller names its own count
        if (std::find(extra.begin(), extra.end(), "--threads") == extra.end()) {
            args.insert(args.end(), {"--threads", "2"});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        if (spawn(args) && wait_for_line("READY ", &ready_line, 60000)) {
            return true;
        }
        send_signal(SIGKILL);
        wait_exit(); // the port was taken in the meantime: try another
    }
    return false;
}

bool ServerProcess::restart() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (spawn(args_) && wait_for_line("READY ", &ready_line, 60000)) {
            return true;
        }
        wait_exit();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool ServerProcess::wait_for_line(const std::string & prefix, std::string * line, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string l;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !next_line(&l, static_cast<int>(left))) {
            return false;
        }
        if (l.compare(0, prefix.size(), prefix) == 0) {
            if (line != nullptr) {
                *line = l;
            }
            return true;
        }
    }
}
