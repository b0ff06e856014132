// Request frames a pipeline client sends, and the replies it reads.
#pragma once

#include "frame.h"
#include "qor_trainer.h"
#include "reply_payloads.h"
#include "vector_payload.h"

#include <cstdint>
#include <string>
#include <vector>

// The access key is sent only when given (a stage started with --key-file).
Frame hello_frame(std::uint64_t session_id, const std::string & model_hash, std::int32_t layer_from,
                  std::int32_t layer_to, std::int32_t hidden_size, const std::string & access_key = std::string(),
                  int feed_batch = 0); // > 0: ask for FEEDs of up to this many positions, and the no-token mark
// Sampling settings are sent only when given (the tail's OPEN).
Frame open_frame(std::uint64_t session_id, const qor_chat_sampling * sampling);
Frame feed_frame(std::uint64_t session_id, std::uint64_t sequence, std::string vector_payload);
Frame resume_frame(std::uint64_t session_id, std::int64_t last_out_received);
Frame truncate_frame(std::uint64_t session_id, std::uint64_t from_position);
Frame done_frame(std::uint64_t session_id, std::uint64_t sequence);

// "code: message" of a REFUSED frame, or a note naming an unexpected frame.
std::string describe_reply(const Frame & f);
