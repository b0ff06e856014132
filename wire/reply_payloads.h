// The JSON payloads of the stage's replies that the stage writes and its
// clients read: the tail's OUT and REFUSED.
#pragma once

#include "frame.h"

#include <cstdint>
#include <string>

// The tail's OUT: {"token":T,"position":P}. In a batched FEED every position
// before the last one is answered with {"position":P}.
std::string token_payload(std::int32_t token, std::uint64_t position);
std::string position_payload(std::uint64_t position);
bool read_token_payload(const std::string & payload, std::int32_t * token, std::uint64_t * position);

// REFUSED: {"code":...,"message":...}.
std::string refusal_payload(const std::string & code, const std::string & message);

struct RefusalReply {
    std::string code;
    std::string message;
};
// False unless f is a REFUSED frame with both members as strings.
bool read_refusal(const Frame & f, RefusalReply * out);
