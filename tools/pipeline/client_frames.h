// Request frames a pipeline client sends, and the replies it reads.
#pragma once

#include "frame.h"
#include "qor_trainer.h"

#include <cstdint>
#include <string>
#include <vector>

// The access key is sent only when given (a stage started with --key-file).
Frame hello_frame(std::uint64_t session_id, const std::string & model_hash, std::int32_t layer_from,
                  std::int32_t layer_to, std::int32_t hidden_size, const std::string & access_key = std::string(),
                  int feed_batch = 0); // > 0: ask for FEEDs of up to this many positions
// Sampling settings are sent only when given (the tail's OPEN).
Frame open_frame(std::uint64_t session_id, const qor_chat_sampling * sampling);
Frame feed_frame(std::uint64_t session_id, std::uint64_t sequence, std::string vector_payload);
Frame resume_frame(std::uint64_t session_id, std::int64_t last_out_received);
Frame truncate_frame(std::uint64_t session_id, std::uint64_t from_position);
Frame done_frame(std::uint64_t session_id, std::uint64_t sequence);

// The FEED / non-tail OUT layout: position, count, little-endian floats.
std::string make_vector_payload(std::uint64_t position, const float * values, std::size_t count);
// The payload of a batched FEED: the single payloads [first, first + n) of
// consecutive positions, under the first one's position, their vectors joined.
std::string join_vector_payloads(const std::vector<std::string> & payloads, std::size_t first, std::size_t n);
bool read_vector_payload(const std::string & payload, std::uint64_t * position, std::vector<float> * values);

// The tail's OUT: {"token":T,"position":P}.
bool read_token_payload(const std::string & payload, std::int32_t * token, std::uint64_t * position);

struct RefusalReply {
    std::string code;
    std::string message;
};
bool read_refusal(const Frame & f, RefusalReply * out);
// "code: message" of a REFUSED frame, or a note naming an unexpected frame.
std::string describe_reply(const Frame & f);
