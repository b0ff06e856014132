/*
 * Writes event lines to standard output, and builds the text of a timing line, leaving its writing
 * to the caller.
 */
#include "log_line.h"

#include <cstdio>
#include <string>

void log_line(const std::string & line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string compute_time_line(std::uint64_t session, std::uint64_t sequence, std::uint64_t positions,
                              std::chrono::steady_clock::time_point started,
                              std::chrono::steady_clock::time_point ended) {
    // The cast drops the fraction instead of rounding: 1999 nanoseconds are reported as 1
    // microsecond.
    const long long us = std::chrono::duration_cast<std::chrono::microseconds>(ended - started).count();
    return "TIMING session=" + std::to_string(session) + " seq=" + std::to_string(sequence) +
           " positions=" + std::to_string(positions) + " compute_us=" + std::to_string(us);
}
