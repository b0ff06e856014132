// FEEDs of several consecutive positions, for a client that asked for them
// in HELLO ("feed_batch"). The stage decodes the positions as one batch and
// answers with one OUT frame per position, each the payload a FEED of that
// position alone would have given, retained under its own sequence number:
// RESUME and TRUNCATE see a batch as the single FEEDs it stands for. The tail
// samples the batch's last position only; the OUT of every other position is
// {"position":P}. A connection that did not ask sees none of this.
#include "feed_batch.h"

#include "handler.h"
#include "log_line.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Positions one batched FEED may carry: a prompt is cut into such chunks, and
// the engine decodes up to this many positions in one graph.
constexpr std::int64_t kStageBatchLimit = 512;

// The engine's highest position, as for single FEEDs (feed.cpp).
constexpr std::int64_t kMaxEnginePosition = 2147483646;

std::string row_payload(std::uint64_t position, const float * row, std::size_t width) {
    std::string p(12 + 4 * width, '\0');
    unsigned char * b = reinterpret_cast<unsigned char *>(&p[0]);
    put_be64(b, position);
    put_be32(b + 8, static_cast<std::uint32_t>(width));
    std::memcpy(b + 12, row, 4 * width);
    return p;
}

} // namespace

std::string negotiate_feed_batch(const Json & hello, std::int32_t hidden_size, std::uint32_t * batch) {
    *batch = 0;
    std::int64_t asked = 0;
    if (!json_integer(hello.find("feed_batch"), &asked) || asked < 1) {
        return std::string(); // not asked (or not understood): today's protocol
    }
    // a batch must fit one frame
    const std::int64_t fits = (static_cast<std::int64_t>(kMaxPayload) - 12) / (4 * std::int64_t(hidden_size));
    *batch = static_cast<std::uint32_t>(std::max<std::int64_t>(1, std::min({asked, kStageBatchLimit, fits})));
    return ",\"feed_batch\":" + std::to_string(*batch);
}

bool is_batched_feed(const Frame & f, std::int32_t hidden_size) {
    if (f.payload.size() < 12) {
        return false;
    }
    const std::uint64_t count = get_be32(reinterpret_cast<const unsigned char *>(f.payload.data()) + 8);
    return count > static_cast<std::uint64_t>(hidden_size) && count % static_cast<std::uint64_t>(hidden_size) == 0;
}

std::vector<Frame> Handler::on_feed_batch(const Frame & f) {
    require_greeting(f, "FEED");
    Session * s = attached_session(f);

    const std::string & p = f.payload;
    const unsigned char * b = reinterpret_cast<const unsigned char *>(p.data());
    const std::uint64_t width = static_cast<std::uint64_t>(state->hidden_size);
    const std::uint64_t count = get_be32(b + 8);
    const std::uint64_t n = count / width;
    if (p.size() != 12 + 4 * count || n > feed_batch) {
        refuse("BAD_FRAME", "vector payload disagrees with its header or hidden_size", f.sequence);
    }
    std::vector<float> input(count);
    std::memcpy(input.data(), b + 12, 4 * count);
    for (const float v : input) {
        if (!std::isfinite(v)) {
            refuse("BAD_FRAME", "vector payload holds a value that is not finite", f.sequence);
        }
    }
    const std::uint64_t first = get_be64(b);
    const std::int64_t engine_first = static_cast<std::int32_t>(static_cast<std::uint32_t>(first));
    if (engine_first < 0 || engine_first + static_cast<std::int64_t>(n) - 1 > kMaxEnginePosition) {
        const std::uint64_t bad = engine_first < 0 ? first : first + n - 1;
        refuse("BAD_FRAME",
               "position " + std::to_string(bad) + " is outside the stage's positions 0.." +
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
    const std::int32_t pos0 = static_cast<std::int32_t>(engine_first);
    const std::int32_t rows = static_cast<std::int32_t>(n);
    std::vector<std::string> outs(n);
    std::int32_t token = -1;
    if (!state->tail) {
        std::vector<float> hidden(count, 0.0f);
        if (qor_stage_feed_hidden(state->stage, 0, input.data(), rows, pos0, hidden.data(), err, sizeof err) != 0) {
            refuse("STAGE_ERROR", std::string("compute failed: ") + err, f.sequence);
        }
        for (std::uint64_t i = 0; i < n; ++i) {
            outs[i] = row_payload(first + i, hidden.data() + i * width, width);
        }
    } else {
        if (qor_stage_feed_hidden_outputs(state->stage, 0, input.data(), rows, pos0, 1, nullptr, err, sizeof err) !=
            0) {
            refuse("STAGE_ERROR", std::string("compute failed: ") + err, f.sequence);
        }
        if (qor_stage_sample(state->stage, 0, &s->sampling, &token, err, sizeof err) != 0) {
            // the session does not advance, so the engine must not either:
            // the same FEED is accepted again
            qor_stage_seq_rm(state->stage, 0, pos0, -1);
            refuse("STAGE_ERROR", std::string("sample failed: ") + err, f.sequence);
        }
        for (std::uint64_t i = 0; i + 1 < n; ++i) {
            outs[i] = "{\"position\":" + std::to_string(first + i) + "}";
        }
        outs[n - 1] = "{\"token\":" + std::to_string(token) + ",\"position\":" + std::to_string(first + n - 1) + "}";
    }

    std::vector<Frame> replies;
    replies.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t seq = f.sequence + i;
        s->outs[seq] = outs[i];
        s->positions[seq] = first + i;
        std::string line = "FEED session=" + std::to_string(s->id) + " seq=" + std::to_string(seq) +
                           " pos=" + std::to_string(first + i);
        if (state->tail && i + 1 == n) {
            line += " -> token " + std::to_string(token);
        }
        log_line(line);
        replies.push_back(reply_frame(FRAME_OUT, f, seq, std::move(outs[i])));
    }
    s->next_sequence += n;
    s->feeds += n;
    return replies;
}
