// The one generation session a stage holds. It lives in ServerState, not in
// a connection, so it outlives a dropped connection.
#pragma once

#include "qor_trainer.h"
#include "reply.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

struct Session {
    std::uint64_t id = 0;             // chosen by the client: the OPEN frame's session id
    std::int64_t first_position = 0;  // announced in OPEN; echoed, never compared
    std::uint64_t next_sequence = 0;  // the sequence the next FEED must carry
    std::uint64_t feeds = 0;          // FEEDs whose results are retained; equals next_sequence
    bool live = false;                // a connection has it attached
    std::chrono::steady_clock::time_point detached_at{}; // when live last became false
    std::map<std::uint64_t, SharedPayload> outs;      // sequence -> OUT payload, sent and replayed as kept
    std::map<std::uint64_t, std::uint64_t> positions; // sequence -> model position, for TRUNCATE
    qor_chat_sampling sampling = {0.7f, 0.8f, 20, 0.0f, 1.05f};
};
