// What start-up builds and every connection uses in turn.
#pragma once

#include "qor_trainer.h"
#include "refusal_log.h"
#include "server_limits.h"
#include "session.h"

#include <cstdint>
#include <memory>
#include <string>

struct ServerState {
    qor_stage stage = nullptr;        // owned by start-up and shutdown
    std::string model_hash;           // "--model-hash" or the file's digest
    std::int32_t layer_from = 0;      // as given on the command line
    std::int32_t layer_to = 0;
    std::int32_t hidden_size = 0;     // qor_stage_n_embd
    bool tail = false;                // the stage samples tokens
    std::unique_ptr<Session> session; // freed at DONE, expiry or shutdown
    ServerLimits limits;
    int spin_us = 0;                  // a wait for the next frame spins this long first (qor_stage_spin)
    bool timing = false;              // --timing: a TIMING line after each computation
    std::string access_key;           // empty: HELLO needs none
    RefusalLog refusal_log;
};

// Frees a session that has stayed detached for limits.session_expiry_ms,
// with the engine's sequence, and logs "EXPIRE session=...".
void expire_detached_session(ServerState & state, std::chrono::steady_clock::time_point now);
