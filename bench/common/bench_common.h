// What the benchmarks share: medians, wall-clock and CPU time, the "--flag
// value" command lines of the portable-kernel and trainer benchmarks and the
// rows of a shard.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <sys/resource.h>
#include <vector>

// The upper median; 0 for no values.
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// User and system time of the process, all threads: on a busy machine a
// one-thread run loses wall-clock time waiting for its core, not CPU time.
inline double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1e-6 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// `n` rows of 64 token ids for a shard's JSON, the same on every run; `salt`
// makes another set (the evaluation rows).
inline std::string shard_rows(int n, int salt) {
    std::string s;
    for (int r = 0; r < n; ++r) {
        s += r ? ", [" : "[";
        for (int k = 0; k < 64; ++k) s += (k ? ", " : "") + std::to_string(100 + (r * 131 + k * 17 + salt) % 900);
        s += "]";
    }
    return s;
}

struct bench_flag {
    const char * name;
    int * value;
};

// "--model M" and "--flag N" pairs; false after naming an unknown flag.
inline bool parse_bench_flags(const char * program, int argc, char ** argv, std::string * model,
                              std::initializer_list<bench_flag> flags) {
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--model") == 0) {
            *model = argv[i + 1];
            continue;
        }
        bool known = false;
        for (const bench_flag & f : flags) {
            if (std::strcmp(argv[i], f.name) == 0) {
                *f.value = std::atoi(argv[i + 1]);
                known = true;
            }
        }
        if (!known) {
            std::fprintf(stderr, "%s: unknown option %s\n", program, argv[i]);
            return false;
        }
    }
    return true;
}
