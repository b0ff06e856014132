// FEED: one hidden-state vector at one position through the stage window,
// answered by one OUT frame that the session retains for replay. The checks
// of the input and the retained OUT are shared with batched FEEDs
// (feed_batch.cpp).
#include "handler.h"

#include "feed_batch.h"
#include "log_line.h"
#include "reply_payloads.h"
#include "vector_payload.h"


// The engine sees a position's low 32 bits as a signed number. It removes
// positions from 0 up to, not including, the largest 32-bit value, so a
// position it could not remove again (negative, or that largest value)
// would stay in its cache and break every later session.
constexpr std::int64_t kMaxEnginePosition = 2147483646;

FeedInput Handler::feed_input(const Frame & f, const Session & s, std::uint64_t max_rows, bool marked) {
    FeedInput in;
    const std::uint64_t width = static_cast<std::uint64_t>(state->hidden_size);
    if (!view_vector_payload(f.payload, marked, &in.values) || in.values.count % width != 0 ||
        in.values.count / width < 1 || in.values.count / width > max_rows) {
        refuse("BAD_FRAME", "vector payload disagrees with its header or hidden_size", f.sequence);
    }
    in.first = in.values.position;
    in.rows = in.values.count / width;
    // A NaN or infinity would poison every position computed after it.
    if (!all_finite(in.values.values, in.values.count)) {
        refuse("BAD_FRAME", "vector payload holds a value that is not finite", f.sequence);
    }
    const std::int64_t engine_first = static_cast<std::int32_t>(static_cast<std::uint32_t>(in.first));
    if (engine_first < 0 || engine_first + static_cast<std::int64_t>(in.rows) - 1 > kMaxEnginePosition) {
        const std::uint64_t bad = engine_first < 0 ? in.first : in.first + in.rows - 1;
        refuse("BAD_FRAME",
               "position " + std::to_string(bad) + " is outside the stage's positions 0.." +
                   std::to_string(kMaxEnginePosition) + " (low 32 bits)",
               f.sequence);
    }
    in.engine_first = static_cast<std::int32_t>(engine_first);

    if (f.sequence < s.next_sequence) {
        refuse("DUPLICATE_SEQUENCE", "sequence " + std::to_string(f.sequence) + " already processed; next expected is " +
                                         std::to_string(s.next_sequence),
               f.sequence);
    }
    if (f.sequence > s.next_sequence) {
        refuse("OUT_OF_ORDER", "sequence " + std::to_string(f.sequence) + " but next expected is " +
                                   std::to_string(s.next_sequence),
               f.sequence);
    }
    return in;
}

Reply Handler::retain_out(Session * s, const Frame & f, std::uint64_t sequence, std::uint64_t position,
                          std::string out, const std::int32_t * token) {
    // one copy of the bytes, kept for replay and sent from there
    SharedPayload kept = std::make_shared<const std::string>(std::move(out));
    s->outs[sequence] = kept;
    s->positions[sequence] = position;
    std::string line = "FEED session=" + std::to_string(s->id) + " seq=" + std::to_string(sequence) +
                       " pos=" + std::to_string(position);
    if (token != nullptr) {
        line += " -> token " + std::to_string(*token);
    }
    log_line(line);
    return reply_frame(FRAME_OUT, f, sequence, std::move(kept));
}

std::vector<Reply> Handler::on_feed(const Frame & f) {
    require_greeting(f, "FEED");
    if (no_token_mark && has_no_token_mark(f.payload)) {
        return on_feed_batch(f, false);
    }
    if (feed_batch > 1 && is_batched_feed(f, state->hidden_size)) {
        return on_feed_batch(f, true);
    }
    Session * s = attached_session(f);
    const FeedInput in = feed_input(f, *s, 1, false);

    char err[512] = {0};
    std::string out;
    std::int32_t token = -1;
    const auto started = SteadyClock::now();
    if (!state->tail) {
        // the engine writes the output vector straight into the OUT payload
        VectorPayloadWriter payload(in.first, in.values.count);
        if (qor_stage_feed_hidden(state->stage, 0, in.values.values, 1, in.engine_first, payload.values(), err,
                                  sizeof err) != 0) {
            refuse("STAGE_ERROR", std::string("compute failed: ") + err, f.sequence);
        }
        out = payload.take();
    } else {
        if (qor_stage_feed_hidden(state->stage, 0, in.values.values, 1, in.engine_first, nullptr, err, sizeof err) !=
            0) {
            refuse("STAGE_ERROR", std::string("compute failed: ") + err, f.sequence);
        }
        if (qor_stage_sample(state->stage, 0, &s->sampling, &token, err, sizeof err) != 0) {
            refuse("STAGE_ERROR", std::string("sample failed: ") + err, f.sequence);
        }
        out = token_payload(token, in.first);
    }

    const auto ended = SteadyClock::now();
    Reply reply = retain_out(s, f, f.sequence, in.first, std::move(out), state->tail ? &token : nullptr);
    if (state->timing) {
        timing_line = compute_time_line(s->id, f.sequence, 1, started, ended);
    }
    ++s->next_sequence;
    ++s->feeds;
    return {std::move(reply)};
}
