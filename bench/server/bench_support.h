// What the stage server benchmarks share: a clock, generated models, and
// servers started as real processes (the tests' ServerProcess).
#pragma once

#include "server_process.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
        const std::string cmd = "mkdir -p " + dir + " && " + QOR_MAKE_MODEL + " --out " + path + " " + make_args;
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "model generation failed: %s\n", cmd.c_str());
            std::exit(1);
        }
    }
    return path;
}

inline std::string ready_hash(const std::string & ready) {
    const std::size_t a = ready.find("model_hash=") + 11;
    return ready.substr(a, ready.find(' ', a) - a);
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

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
