// TRUNCATE: cut the session back to a model position, in the engine's cache
// and in the retained results.
#include "handler.h"

#include "json.h"
#include "log_line.h"

std::vector<Reply> Handler::on_truncate(const Frame & f) {
    require_greeting(f, "TRUNCATE");
    Session * s = attached_session(f);
    const Json body = parse_body(f, "TRUNCATE");
    std::int64_t from_position = 0;
    if (!json_integer(body.find("from_position"), &from_position) || from_position < 0) {
        refuse("BAD_FRAME", "from_position must be an int >= 0", f.sequence);
    }
    const std::uint64_t from = static_cast<std::uint64_t>(from_position);

    // The cut goes by sequence order: the first FEED at or past the position
    // and everything fed after it.
    auto cut = s->positions.begin();
    while (cut != s->positions.end() && cut->second < from) {
        ++cut;
    }
    if (cut != s->positions.end()) {
        const std::uint64_t k = cut->first;
        qor_stage_seq_rm(state->stage, 0, static_cast<std::int32_t>(static_cast<std::uint32_t>(from)), -1);
        s->positions.erase(cut, s->positions.end());
        s->outs.erase(s->outs.lower_bound(k), s->outs.end());
        s->next_sequence = k;
        s->feeds = k;
    }

    log_line("TRUNCATE session=" + std::to_string(s->id) + " from_position=" + std::to_string(from) +
             " next_sequence=" + std::to_string(s->next_sequence));
    return {reply_frame(FRAME_TRUNCATE_ACK, f, 0,
                        "{\"next_sequence\":" + std::to_string(s->next_sequence) +
                            ",\"from_position\":" + std::to_string(from) + "}")};
}
