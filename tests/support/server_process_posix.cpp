// POSIX: the server runs through posix_spawn with its output on pipes.
#include "server_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char ** environ;

using Clock = std::chrono::steady_clock;

ServerProcess::~ServerProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) {
        close(out_fd_);
    }
    if (err_fd_ >= 0) {
        close(err_fd_);
    }
}

bool ServerProcess::launch(const std::vector<std::string> & args) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) {
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    posix_spawn_file_actions_addopen(&fa, 0, input_file_.empty() ? "/dev/null" : input_file_.c_str(), O_RDONLY, 0);
    std::vector<char *> argv;
    std::string program = program_;
    argv.push_back(&program[0]);
    std::vector<std::string> copy = args;
    for (std::string & a : copy) {
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    if (out_fd_ >= 0) {
        close(out_fd_);
    }
    if (err_fd_ >= 0) {
        close(err_fd_);
    }
    out_fd_ = out[0];
    err_fd_ = err[0];
    // Standard error is drained as it comes so a chatty backend cannot block the server.
    fcntl(err_fd_, F_SETFL, O_NONBLOCK);
    if (rc != 0) {
        pid_ = -1;
        return false;
    }
    return true;
}

bool ServerProcess::read_output(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || out_fd_ < 0) {
        return false;
    }
    pollfd pfd{out_fd_, POLLIN, 0};
    pollfd pe{err_fd_, POLLIN, 0};
    pollfd fds[2] = {pfd, pe};
    if (poll(fds, 2, static_cast<int>(left)) <= 0) {
        return true; // the caller looks at the deadline again
    }
    char buf[4096];
    if (fds[1].revents & (POLLIN | POLLHUP)) {
        ssize_t n = read(err_fd_, buf, sizeof buf);
        if (n > 0) {
            err_text_.append(buf, static_cast<std::size_t>(n));
        }
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
        ssize_t n = read(out_fd_, buf, sizeof buf);
        if (n <= 0) {
            return false; // end of output
        }
        out_buf_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

std::string ServerProcess::take_pending_output() {
    char buf[65536];
    pollfd pfd{out_fd_, POLLIN, 0};
    ssize_t n = 0;
    while (out_fd_ >= 0 && poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN) && (n = read(out_fd_, buf, sizeof buf)) > 0) {
        out_buf_.append(buf, static_cast<std::size_t>(n));
    }
    std::string taken;
    taken.swap(out_buf_);
    reap();
    return taken;
}

bool ServerProcess::send_signal(int sig) {
    return pid_ > 0 && kill(pid_, sig) == 0;
}

void ServerProcess::reap() {
    char buf[4096];
    ssize_t n;
    while (err_fd_ >= 0 && (n = read(err_fd_, buf, sizeof buf)) > 0) {
        err_text_.append(buf, static_cast<std::size_t>(n));
    }
}

bool ServerProcess::exited(int * status) {
    if (pid_ <= 0) {
        return true; // not running: the status stays the last one
    }
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == 0) {
        return false;
    }
    pid_ = -1;
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
}

std::string ServerProcess::stderr_text() {
    reap();
    return err_text_;
}
