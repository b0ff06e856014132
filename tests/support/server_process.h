// Runs the real qor-stage-server binary (or another of our programs) for a
// test: its standard output is read line by line, its standard error kept,
// its exit status collected.
#pragma once

#include "model_paths.h"

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#ifdef _WIN32
// Windows has no SIGKILL; send_signal takes it for TerminateProcess.
#ifndef SIGKILL
#define SIGKILL 9
#endif
#else
#include <sys/types.h>
#endif

// On Windows the stop signals are Ctrl-C and Ctrl-Break on the server's
// console, which a test process without a console (under wine) cannot
// reach: the stop tests then skip with this reason.
#ifdef _WIN32
constexpr bool kOnWindows = true;
#else
constexpr bool kOnWindows = false;
#endif
constexpr const char * kNoConsole = "cannot send a console stop event to the server (no console, as under wine)";

// The qor-stage-server program of this build.
std::string stage_server_program();

// A port nobody listens on right now (bound and released by the test).
int free_loopback_port();

// What a program run to its end printed, and its status (-1: still running
// after the time given, and killed).
struct ProgramRun {
    int status = -1;
    std::string out;  // standard output, line ends as "\n"
    std::string err;  // standard error, the same
};
// Runs one of our programs (its path) with these arguments to its end, its
// standard input read from `input_file` (none: empty).
ProgramRun run_program(const std::string & program, const std::vector<std::string> & args,
                       const std::string & input_file = "", int timeout_ms = 120000);

class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess & operator=(const ServerProcess &) = delete;

    // Starts the server with these arguments (program name not included).
    bool spawn(const std::vector<std::string> & args);
    // Starts another of our programs (its path) in the same way, its
    // standard input read from `input_file` (none: empty).
    bool spawn_program(const std::string & program, const std::vector<std::string> & args,
                       const std::string & input_file = "");
    // Starts a stage of `model` over [from, to) on a free port and waits for
    // its READY line; the port and ready line are kept.
    bool start_stage(const std::string & model, int from, int to, std::vector<std::string> extra = {});
    // Restarts a stopped or killed stage on the same port with the same arguments.
    bool restart();

    // The next standard-output line, or false after timeout_ms or at end of output.
    bool next_line(std::string * line, int timeout_ms = 10000);
    // Reads lines until one starts with `prefix`; the lines skipped are lost.
    bool wait_for_line(const std::string & prefix, std::string * line = nullptr, int timeout_ms = 10000);

    // Reads the standard output to its end (or for timeout_ms at most) and
    // returns what next_line has not taken, its line ends as "\n".
    std::string rest_of_output(int timeout_ms = 120000);

    // Reads the output written so far and returns what next_line has not
    // taken (lines as written, a last partial line included), or drops it:
    // either keeps a long run from filling the pipe and blocking the server.
    std::string take_pending_output();
    void discard_pending_output() { take_pending_output(); }

    // SIGKILL ends the server at once; SIGINT and SIGTERM ask it to stop (on
    // Windows they are Ctrl-C and Ctrl-Break on the server's console). False
    // when it could not be sent (on Windows: no console to send it to).
    bool send_signal(int sig);
    // Waits for the exit and returns the status (-1 on timeout, 128+n for a signal).
    int wait_exit(int timeout_ms = 20000);
    // Everything written to standard error, read after the exit.
    std::string stderr_text();

#ifndef _WIN32
    pid_t pid() const { return pid_; }
#endif

    int port = 0;
    std::string ready_line;
    std::string model_hash() const;  // the model_hash= of the ready line

private:
    // The platform's half (server_process_posix.cpp, _win32.cpp).
    bool launch(const std::vector<std::string> & args);  // starts the program with its output on pipes
    bool exited(int * status);                           // true (with the status) once it has ended
    // Reads what the server wrote until the deadline at the latest; false at
    // the end of its output or past the deadline.
    bool read_output(std::chrono::steady_clock::time_point deadline);
    bool take_line(std::string * line);  // the first whole line of the output read, without its line end
    void reap();                                         // reads what standard error holds

    std::string program_;
    std::vector<std::string> args_;
    std::string input_file_;
#ifdef _WIN32
    void * process_ = nullptr;  // HANDLEs
    void * out_pipe_ = nullptr;
    void * err_pipe_ = nullptr;
    unsigned long process_id_ = 0;
#else
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
#endif
    std::string out_buf_;
    std::string err_text_;
    int status_ = -1;
};
