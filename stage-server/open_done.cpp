// The session record's life: OPEN creates it, DONE ends it, and every
// request on an existing session checks it is attached here.
#include "handler.h"

#include "json.h"
#include "log_line.h"

// The table pairs each JSON key with a member pointer, so one loop fills the float fields and
// another float setting needs only a new row. The integer top_k is read separately below.
static void read_sampling(const Json & given, qor_chat_sampling * s) {
    // A key of the wrong kind keeps its default; ranges are the sampler's affair.
    const struct {
        const char * key;
        float qor_chat_sampling::*field;
    } floats[] = {
        {"temp", &qor_chat_sampling::temp},
        {"top_p", &qor_chat_sampling::top_p},
        {"min_p", &qor_chat_sampling::min_p},
        {"penalty_repeat", &qor_chat_sampling::penalty_repeat},
    };
    for (const auto & f : floats) {
        const Json * v = given.find(f.key);
        if (v != nullptr && v->kind == JSON_NUMBER) {
            s->*f.field = static_cast<float>(v->number); // nearest float; beyond the range, an infinity
        }
    }
    std::int64_t top_k = 0;
    if (json_integer(given.find("top_k"), &top_k)) {
        // For example, 4294967297 (2^32 + 1) becomes 1, and -1 stays -1.
        s->top_k = static_cast<std::int32_t>(static_cast<std::uint32_t>(top_k)); // low 32 bits
    }
}

// The stage has one session slot, and a detached session still fills it, so OPEN stays BUSY until
// that session is ended or expires. All refusals come before the slot and the attached pointer are
// touched.
std::vector<Reply> Handler::on_open(const Frame & f) {
    require_greeting(f, "OPEN");
    if (state->session) {
        refuse("BUSY", "stage already holds session " + std::to_string(state->session->id) + "; DONE it or RESUME it",
               f.sequence);
    }
    const Json body = parse_body(f, "OPEN");
    std::int64_t first_position = 0;
    if (const Json * v = body.find("first_position")) {
        if (!json_integer(v, &first_position) || first_position < 0) {
            refuse("BAD_FRAME", "first_position must be an int >= 0", f.sequence);
        }
    }
    const Json * sampling = body.find("sampling");
    if (sampling != nullptr && sampling->kind != JSON_OBJECT) {
        refuse("BAD_FRAME", "sampling must be an object", f.sequence);
    }

    std::unique_ptr<Session> s(new Session());
    s->id = f.session_id;
    s->first_position = first_position;
    if (sampling != nullptr) {
        read_sampling(*sampling, &s->sampling);
    }
    s->live = true;
    // The raw pointer is taken before the move leaves s null. Moving the unique_ptr hands over
    // ownership but not the object's address, so attached stays valid for as long as the state
    // keeps this session.
    attached = s.get();
    state->session = std::move(s);

    log_line("OPEN session=" + std::to_string(f.session_id) + " first_position=" + std::to_string(first_position));
    return {reply_frame(FRAME_OPEN_ACK, f, 0,
                        "{\"session_id\":" + std::to_string(f.session_id) +
                            ",\"next_sequence\":0,\"first_position\":" + std::to_string(first_position) + "}")};
}

std::vector<Reply> Handler::on_done(const Frame & f) {
    require_greeting(f, "DONE");
    Session * s = attached_session(f);
    // The signed cast keeps an unused session readable: next_sequence 3 logs "0..2", and 0 logs
    // "0..-1" where unsigned arithmetic would wrap to a huge number.
    log_line("DONE session=" + std::to_string(s->id) + " feeds=" + std::to_string(s->feeds) +
             " seqs=0.." + std::to_string(static_cast<std::int64_t>(s->next_sequence) - 1));
    qor_stage_clear_seq(state->stage, 0); // the next session starts from an empty cache
    // Cleared along with the slot, because reset() destroys the session that both attached and s
    // point to. From here on the reply may use only the request frame.
    attached = nullptr;
    state->session.reset();
    return {reply_frame(FRAME_DONE, f, f.sequence, std::string())};
}

// Two separate questions: whether the stage holds the session named in the frame, and whether this
// very connection opened or resumed it. Knowing the id is not enough; a new connection must RESUME
// before it may act on the session.
Session * Handler::attached_session(const Frame & f) {
    Session * held = state->session.get();
    if (held == nullptr || held->id != f.session_id) {
        refuse("UNKNOWN_SESSION", "stage holds no session " + std::to_string(f.session_id), f.sequence);
    }
    if (held != attached) {
        refuse("BAD_STATE", "session " + std::to_string(f.session_id) + " is not attached to this connection",
               f.sequence);
    }
    return held;
}
