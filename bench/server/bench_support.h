// What the stage server benchmarks share: a clock, generated models, and
// servers started as real processes (the tests' ServerProcess).
#pragma once

#include "bench_common.h"
#include "server_process.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

inline double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A model made by qor-make-model into /tmp/qor-bench, reused when present.
inline std::string bench_model(const std::string & name, const std::string & make_args) {
    const std::string dir = "/tmp/qor-bench";
    const std::string path = dir + "/" + name;
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) {
        std::fprintf(stderr, "generating %s ...\n", path.c_str());
        const std::string cmd = "mkdir -p " + dir + " && " + make_model_tool() + " --out " + path + " " + make_args;
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "model generation failed: %s\n", cmd.c_str());
            std::exit(1);
        }
    }
    return path;
}

// "--name value" from argv, or the fallback.
inline std::string arg_value(int argc, char ** argv, const char * name, const std::string & fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == name) {
            return argv[i + 1];
        }
    }
    return fallback;
}

// Whether the bare "--name" is in argv.
inline bool arg_flag(int argc, char ** argv, const char * name) {
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == name) {
            return true;
        }
    }
    return false;
}

// The 1-minute load average and the core count, printed with the figures:
// on a busy machine compute threads that sleep between steps wake late.
inline std::string machine_load() {
    double load = -1;
    if (FILE * f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) {
            load = -1;
        }
        std::fclose(f);
    }
    char text[64];
    std::snprintf(text, sizeof text, "load %.2f on %ld cores", load, sysconf(_SC_NPROCESSORS_ONLN));
    return text;
}

inline std::vector<std::string> split_text(const std::string & text, char sep) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    while (!text.empty()) {
        const std::size_t at = text.find(sep, from);
        parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) {
            break;
        }
        from = at + 1;
    }
    return parts;
}

// One computation a stage server reported with --timing: its "TIMING
// session=I seq=S positions=N compute_us=U" line.
struct StageComputeTime {
    unsigned long long sequence = 0;
    unsigned long long positions = 0;
    double seconds = 0;
};

// The TIMING lines of a server's output, in the order written.
inline std::vector<StageComputeTime> stage_compute_times(const std::string & log) {
    std::vector<StageComputeTime> times;
    std::size_t at = 0;
    while ((at = log.find("TIMING ", at)) != std::string::npos) {
        StageComputeTime t;
        long long us = -1;
        if (std::sscanf(log.c_str() + at, "TIMING session=%*u seq=%llu positions=%llu compute_us=%lld", &t.sequence,
                        &t.positions, &us) == 3) {
            t.seconds = static_cast<double>(us) * 1e-6;
            times.push_back(t);
        }
        at += 7;
    }
    return times;
}

inline cpu_set_t current_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    return set;
}

// Puts this thread, and every thread and process it starts from now on, on
// the cores of a list such as "2-5" or "2,4,6-7".
inline bool use_cores(const std::string & list) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const std::string & part : split_text(list, ',')) {
        int a = -1, b = -1;
        if (std::sscanf(part.c_str(), "%d-%d", &a, &b) == 1) {
            b = a;
        }
        if (a < 0 || b < a || b >= CPU_SETSIZE) {
            std::fprintf(stderr, "bad core list: %s\n", list.c_str());
            return false;
        }
        for (int c = a; c <= b; ++c) {
            CPU_SET(c, &set);
        }
    }
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
        std::perror("sched_setaffinity");
        return false;
    }
    return true;
}
