// Detach and RESUME: a dropped connection only detaches the session; a new
// connection takes it up again and gets every later OUT replayed. A session
// nobody takes up expires.
#include "handler.h"

#include "json.h"
#include "log_line.h"

// Acts only if this connection's session is still the one in the slot. The record keeps its outs
// and next_sequence, which on_resume needs for the replay.
void Handler::detach() {
    if (attached != nullptr && attached == state->session.get()) {
        attached->live = false;
        // Starts the clock that expire_detached_session measures against.
        attached->detached_at = std::chrono::steady_clock::now();
        log_line("DROP session=" + std::to_string(attached->id) + " retained feeds=" + std::to_string(attached->feeds) +
                 " seqs=0.." + std::to_string(static_cast<std::int64_t>(attached->next_sequence) - 1));
    }
    attached = nullptr;
}

void expire_detached_session(ServerState & state, std::chrono::steady_clock::time_point now) {
    const Session * s = state.session.get();
    const int bound = state.limits.session_expiry_ms;
    // The null test must stay first, as the others read the session. A bound of 0 or less keeps a
    // detached session indefinitely; with 600000 it goes once ten full minutes have passed since
    // the detach.
    if (s == nullptr || s->live || bound <= 0 || now - s->detached_at < std::chrono::milliseconds(bound)) {
        return;
    }
    // Its client is not coming back: free the slot for the next OPEN.
    log_line("EXPIRE session=" + std::to_string(s->id) + " feeds=" + std::to_string(s->feeds) + " seqs=0.." +
             std::to_string(static_cast<std::int64_t>(s->next_sequence) - 1));
    // As in on_done, the engine's cache is cleared along with the record, so the next session does
    // not start on this one's positions.
    qor_stage_clear_seq(state.stage, 0);
    state.session.reset();
}

std::vector<Reply> Handler::on_resume(const Frame & f) {
    require_greeting(f, "RESUME");
    Session * held = state->session.get();
    if (held == nullptr || held->id != f.session_id) {
        refuse("UNKNOWN_SESSION", "stage holds no session " + std::to_string(f.session_id), f.sequence);
    }
    const Json body = parse_body(f, "RESUME");
    // -1 stands for no OUT received yet; it is also the result when the key is absent, and makes
    // the replay start at sequence 0.
    std::int64_t last_out = -1;
    if (const Json * v = body.find("last_out_received")) {
        if (!json_integer(v, &last_out) || last_out < -1) {
            refuse("BAD_FRAME", "last_out_received out of range", f.sequence);
        }
    }
    const std::int64_t next = static_cast<std::int64_t>(held->next_sequence);
    // A client cannot have received an OUT that was not yet produced. This bound also keeps the
    // subtraction below from going negative and turning into a huge unsigned count.
    if (last_out >= next) {
        refuse("BAD_FRAME", "last_out_received out of range", f.sequence);
    }

    held->live = true;
    attached = held;
    // With next 5 and last_out 2 this gives 2, for sequences 3 and 4; with last_out 4 it gives 0.
    // The count is arithmetic, so it matches the loop below only while outs holds every sequence
    // in that span.
    const std::uint64_t replayed = static_cast<std::uint64_t>(next - 1 - last_out);
    log_line("RESUME session=" + std::to_string(held->id) + " last_contiguous=" + std::to_string(next - 1) +
             " replayed=" + std::to_string(replayed));

    std::vector<Reply> frames;
    frames.reserve(1 + replayed);
    frames.push_back(reply_frame(FRAME_RESUME_ACK, f, 0,
                                 "{\"last_contiguous\":" + std::to_string(next - 1) +
                                     ",\"next_sequence\":" + std::to_string(held->next_sequence) +
                                     ",\"replayed_outs\":" + std::to_string(replayed) + "}"));
    // Walks the retained OUTs in ascending sequence from the first one the client lacks. Each goes
    // out under its original sequence, after the RESUME_ACK that announces the count.
    for (auto it = held->outs.lower_bound(static_cast<std::uint64_t>(last_out + 1)); it != held->outs.end(); ++it) {
        frames.push_back(reply_frame(FRAME_OUT, f, it->first, it->second));
    }
    return frames;
}
