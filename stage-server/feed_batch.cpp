// FEEDs of several consecutive positions, for a client that asked for them
// in HELLO ("feed_batch"). The stage decodes the positions as one batch and
// answers with one OUT frame per position, each the payload a FEED of that
// position alone would have given, retained under its own sequence number:
// RESUME and TRUNCATE see a batch as the single FEEDs it stands for. The tail
// samples the batch's last position only; the OUT of every other position is
// {"position":P}. A FEED carrying the no-token mark (on a connection that
// agreed to it) is a prompt chunk before the last: the tail computes no
// logits, draws nothing, and answers {"position":P} for its last position too.
// A connection that did not ask sees none of this.
#include "feed_batch.h"

#include "handler.h"
#include "log_line.h"
#include "reply_payloads.h"
#include "vector_payload.h"

#include <algorithm>

namespace {

// Positions one batched FEED may carry: a prompt is cut into such chunks, and
// the engine decodes up to this many positions in one graph.
constexpr std::int64_t kStageBatchLimit = 512;

} // namespace

std::string negotiate_feed_batch(const Json & hello, std::int32_t hidden_size, std::uint32_t * batch,
                                 bool * no_token) {
    *batch = 0;
    *no_token = false;
    std::int64_t asked = 0;
    if (!json_integer(hello.find("feed_batch"), &asked) || asked < 1) {
        return std::string(); // not asked (or not understood): today's protocol
    }
    // a batch must reach the stage within its frame deadline, also on slow links
    const std::int64_t fits = static_cast<std::int64_t>(feed_positions_within_frame_bound(hidden_size));
    *batch = static_cast<std::uint32_t>(std::min({asked, kStageBatchLimit, fits}));
    const Json * mark = hello.find("batch_no_token");
    *no_token = mark != nullptr && mark->kind == JSON_BOOL && mark->boolean != 0;
    return ",\"feed_batch\":" + std::to_string(*batch) + (*no_token ? ",\"batch_no_token\":true" : "");
}

bool is_batched_feed(const Frame & f, std::int32_t hidden_size) {
    const std::uint64_t count = vector_payload_count(f.payload);
    return count > static_cast<std::uint64_t>(hidden_size) && count % static_cast<std::uint64_t>(hidden_size) == 0;
}

std::vector<Reply> Handler::on_feed_batch(const Frame & f, bool wants_token) {
    require_greeting(f, "FEED");
    Session * s = attached_session(f);
    const FeedInput in = feed_input(f, *s, feed_batch, !wants_token);

    const std::uint64_t width = static_cast<std::uint64_t>(state->hidden_size);
    const std::uint64_t n = in.rows;
    const std::int32_t rows = static_cast<std::int32_t>(n);
    char err[512] = {0};
    std::vector<std::string> outs(n);
    std::int32_t token = -1;
    const auto started = SteadyClock::now();
    if (!state->tail) {
        std::vector<float> hidden(in.values.count);
        if (qor_stage_feed_hidden(state->stage, 0, in.values.values, rows, in.engine_first, hidden.data(), err,
                                  sizeof err) != 0) {
            refuse("STAGE_ERROR", std::string("compute failed: ") + err, f.sequence);
        }
        for (std::uint64_t i = 0; i < n; ++i) {
            outs[i] = make_vector_payload(in.first + i, hidden.data() + i * width, width);
        }
    } else {
        // the last position's logits, or none when no token is wanted
        if (qor_stage_feed_hidden_outputs(state->stage, 0, in.values.values, rows, in.engine_first,
                                          wants_token ? 1 : 0, nullptr, err, sizeof err) != 0) {
            refuse("STAGE_ERROR", std::string("compute failed: ") + err, f.sequence);
        }
        if (wants_token && qor_stage_sample(state->stage, 0, &s->sampling, &token, err, sizeof err) != 0) {
            // the session does not advance, so the engine must not either:
            // the same FEED is accepted again
            qor_stage_seq_rm(state->stage, 0, in.engine_first, -1);
            refuse("STAGE_ERROR", std::string("sample failed: ") + err, f.sequence);
        }
        for (std::uint64_t i = 0; i + 1 < n; ++i) {
            outs[i] = position_payload(in.first + i);
        }
        outs[n - 1] = wants_token ? token_payload(token, in.first + n - 1) : position_payload(in.first + n - 1);
    }

    const auto ended = SteadyClock::now();
    std::vector<Reply> replies;
    replies.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const bool sampled = state->tail && wants_token && i + 1 == n;
        replies.push_back(retain_out(s, f, f.sequence + i, in.first + i, std::move(outs[i]), sampled ? &token : nullptr));
    }
    if (state->timing) {
        timing_line = compute_time_line(s->id, f.sequence, n, started, ended);
    }
    s->next_sequence += n;
    s->feeds += n;
    return replies;
}
