// A frame the stage sends. Its payload is shared, not copied: a retained OUT
// is sent, and replayed by RESUME, from the very bytes the session keeps.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

using SharedPayload = std::shared_ptr<const std::string>;

struct Reply {
    std::uint8_t type = 0;
    std::uint64_t session_id = 0;
    std::uint64_t sequence = 0; // only the low 32 bits travel
    SharedPayload payload;      // never null
};

inline Reply make_reply(std::uint8_t type, std::uint64_t session_id, std::uint64_t sequence, SharedPayload payload) {
    return Reply{type, session_id, sequence, std::move(payload)};
}

inline Reply make_reply(std::uint8_t type, std::uint64_t session_id, std::uint64_t sequence, std::string payload) {
    return make_reply(type, session_id, sequence, std::make_shared<const std::string>(std::move(payload)));
}
