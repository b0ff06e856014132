// The server's event log: one line per event on standard output.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// Writes the line and a newline to standard output and flushes at once.
void log_line(const std::string & line);

// With --timing, the line written after the OUT frames of one computation:
// "TIMING session=I seq=S positions=N compute_us=U", the window's compute
// (and the tail's draw) for the positions from sequence S on, so that a
// round trip seen by the client splits into the stage's compute and the
// rest (wire and wake-ups).
std::string compute_time_line(std::uint64_t session, std::uint64_t sequence, std::uint64_t positions,
                              std::chrono::steady_clock::time_point started,
                              std::chrono::steady_clock::time_point ended);
