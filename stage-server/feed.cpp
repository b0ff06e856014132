// FEED: one hidden-state vector at one position through the stage window,
// answered by one OUT frame that the session retains for replay.
#include "handler.h"

#include "feed_batch.h"
#include "log_line.h"

#include <cmath>
#include <cstring>

// The engine sees a position's low 32 bits as a signed number. It removes
// positions from 0 up to, not including, the largest 32-bit value, so a
// position it could not remove again (negative, or that largest value)
// would stay in its cache and break every later session.
constexpr std::int32_t kMaxEnginePosition = 2147483646;

// The vector payload (FEED and non-tail OUT): position and count big-endian,
// then count little-endian floats as they lie in memory.
static std::string vector_payload(std::uint64_t position, const std::vector<float> & v) {
    std::string p(12 + 4 * v.size(), '\0');
    unsigned char * b = reinterpret_cast<unsigned char *>(&p[0]);
    put_be64(b, position);
    put_be32(b + 8, static_cast<std::uint32_t>(v.size()));
    std::memcpy(b + 12, v.data(), 4 * v.size());
    return p;
}

std::vector<Frame> Handler::on_feed(const Frame & f) {
    require_greeting(f, "FEED");
    if (feed_batch > 1 && is_batched_feed(f, state->hidden_size)) {
        return on_feed_batch(f);
    }
    Session * s = attached_session(f);

    const std::string & p = f.payload;
    const unsigned char * b = reinterpret_cast<const unsigned char *>(p.data());
    const std::uint64_t count = p.size() >= 12 ? get_be32(b + 8) : 0;
    if (p.size() < 12 || p.size() != 12 + 4 * count || count != static_cast<std::uint64_t>(state->hidden_size)) {
        refuse("BAD_FRAME", "vector payload disagrees with its header or hidden_size", f.sequence);
    }
    std::vector<float> input(count);
    std::memcpy(input.data(), b + 12, 4 * count);
    // A NaN or infinity would poison every position computed after it.
    for (const float v : input) {
        if (!std::isfinite(v)) {
            refuse("BAD_FRAME", "vector payload holds a value that is not finite", f.sequence);
        }
    }
    const std::uint64_t position = get_be64(b);
    const std::int32_t engine_position = static_cast<std::int32_t>(static_cast<std::uint32_t>(position));
    if (engine_position < 0 || engine_position > kMaxEnginePosition) {
        refuse("BAD_FRAME",
               "position " + std::to_string(position) + " is outside the stage's positions 0.." +
                   std::to_string(kMaxEnginePosition) + " (low 32 bits)",
               f.sequence);
    }

    if (f.sequence < s->next_sequence) {
        refuse("DUPLICATE_SEQUENCE", "sequence " + std::to_string(f.sequence) + " already processed; next expected is " +
                                         std::to_string(s->next_sequence),
               f.sequence);
    }
    if (f.sequence > s->next_sequence) {
        refuse("OUT_OF_ORDER", "sequence " + std::to_string(f.sequence) + " but next expected is " +
                                   std::to_string(s->next_sequence),
               f.sequence);
    }

    char err[512] = {0};
    std::string out;
    std::string line = "FEED session=" + std::to_string(s->id) + " seq=" + std::to_string(f.sequence) +
                       " pos=" + std::to_string(position);
    if (!state->tail) {
        std::vector<float> hidden(count, 0.0f);
        if (qor_stage_feed_hidden(state->stage, 0, input.data(), 1, engine_position, hidden.data(), err, sizeof err) !=
            0) {
            refuse("STAGE_ERROR", std::string("compute failed: ") + err, f.sequence);
        }
        out = vector_payload(position, hidden);
    } else {
        if (qor_stage_feed_hidden(state->stage, 0, input.data(), 1, engine_position, nullptr, err, sizeof err) != 0) {
            refuse("STAGE_ERROR", std::string("compute failed: ") + err, f.sequence);
        }
        std::int32_t token = -1;
        if (qor_stage_sample(state->stage, 0, &s->sampling, &token, err, sizeof err) != 0) {
            refuse("STAGE_ERROR", std::string("sample failed: ") + err, f.sequence);
        }
        out = "{\"token\":" + std::to_string(token) + ",\"position\":" + std::to_string(position) + "}";
        line += " -> token " + std::to_string(token);
    }

    s->outs[f.sequence] = out;
    s->positions[f.sequence] = position;
    ++s->next_sequence;
    ++s->feeds;
    log_line(line);
    return {reply_frame(FRAME_OUT, f, f.sequence, std::move(out))};
}
