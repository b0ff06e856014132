// A rejected request: raised by an operation before it changes any state,
// turned by the connection loop into one REFUSED frame and one log line.
#pragma once

#include <cstdint>
#include <string>

struct Refusal {
    std::string code;       // e.g. "BAD_FRAME", "OUT_OF_ORDER"
    std::string message;    // human-readable reason
    std::uint64_t sequence; // the refused request's sequence, echoed
};
