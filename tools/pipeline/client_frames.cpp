#include "client_frames.h"

#include "json.h"

#include <cstdio>

// Nine significant digits bring a float back exactly.
static std::string float_text(float v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
    return buf;
}

Frame hello_frame(std::uint64_t session_id, const std::string & model_hash, std::int32_t layer_from,
                  std::int32_t layer_to, std::int32_t hidden_size, const std::string & access_key,
                  int feed_batch) {
    std::string body = "{\"model_hash\":\"" + json_escape(model_hash) + "\",\"layer_from\":" +
                       std::to_string(layer_from) + ",\"layer_to\":" + std::to_string(layer_to) +
                       ",\"dtype\":\"float32\",\"hidden_size\":" + std::to_string(hidden_size);
    if (!access_key.empty()) {
        body += ",\"access_key\":\"" + json_escape(access_key) + "\"";
    }
    if (feed_batch > 0) {
        // and the mark of prompt chunks after which the tail need draw no token
        body += ",\"feed_batch\":" + std::to_string(feed_batch) + ",\"batch_no_token\":true";
    }
    return make_frame(FRAME_HELLO, session_id, 0, body + "}");
}

Frame open_frame(std::uint64_t session_id, const qor_chat_sampling * s) {
    std::string body = "{\"first_position\":0";
    if (s != nullptr) {
        body += ",\"sampling\":{\"temp\":" + float_text(s->temp) + ",\"top_p\":" + float_text(s->top_p) +
                ",\"top_k\":" + std::to_string(s->top_k) + ",\"min_p\":" + float_text(s->min_p) +
                ",\"penalty_repeat\":" + float_text(s->penalty_repeat) + "}";
    }
    return make_frame(FRAME_OPEN, session_id, 0, body + "}");
}

Frame feed_frame(std::uint64_t session_id, std::uint64_t sequence, std::string vector_payload) {
    return make_frame(FRAME_FEED, session_id, sequence, std::move(vector_payload));
}

Frame resume_frame(std::uint64_t session_id, std::int64_t last_out_received) {
    return make_frame(FRAME_RESUME, session_id, 0, "{\"last_out_received\":" + std::to_string(last_out_received) + "}");
}

Frame truncate_frame(std::uint64_t session_id, std::uint64_t from_position) {
    return make_frame(FRAME_TRUNCATE, session_id, 0, "{\"from_position\":" + std::to_string(from_position) + "}");
}

Frame done_frame(std::uint64_t session_id, std::uint64_t sequence) {
    return make_frame(FRAME_DONE, session_id, sequence, std::string());
}

std::string describe_reply(const Frame & f) {
    RefusalReply r;
    if (read_refusal(f, &r)) {
        return r.code + ": " + r.message;
    }
    return "unexpected frame of type " + std::to_string(f.type);
}
