#include "client_frames.h"

#include "json.h"

#include <cstdio>
#include <cstring>

static Frame request(std::uint8_t type, std::uint64_t session_id, std::uint64_t sequence, std::string payload) {
    Frame f;
    f.type = type;
    f.session_id = session_id;
    f.sequence = sequence;
    f.payload = std::move(payload);
    return f;
}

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
        body += ",\"feed_batch\":" + std::to_string(feed_batch);
    }
    return request(FRAME_HELLO, session_id, 0, body + "}");
}

Frame open_frame(std::uint64_t session_id, const qor_chat_sampling * s) {
    std::string body = "{\"first_position\":0";
    if (s != nullptr) {
        body += ",\"sampling\":{\"temp\":" + float_text(s->temp) + ",\"top_p\":" + float_text(s->top_p) +
                ",\"top_k\":" + std::to_string(s->top_k) + ",\"min_p\":" + float_text(s->min_p) +
                ",\"penalty_repeat\":" + float_text(s->penalty_repeat) + "}";
    }
    return request(FRAME_OPEN, session_id, 0, body + "}");
}

Frame feed_frame(std::uint64_t session_id, std::uint64_t sequence, std::string vector_payload) {
    return request(FRAME_FEED, session_id, sequence, std::move(vector_payload));
}

Frame resume_frame(std::uint64_t session_id, std::int64_t last_out_received) {
    return request(FRAME_RESUME, session_id, 0, "{\"last_out_received\":" + std::to_string(last_out_received) + "}");
}

Frame truncate_frame(std::uint64_t session_id, std::uint64_t from_position) {
    return request(FRAME_TRUNCATE, session_id, 0, "{\"from_position\":" + std::to_string(from_position) + "}");
}

Frame done_frame(std::uint64_t session_id, std::uint64_t sequence) {
    return request(FRAME_DONE, session_id, sequence, std::string());
}

std::string make_vector_payload(std::uint64_t position, const float * values, std::size_t count) {
    std::string p(12 + 4 * count, '\0');
    unsigned char * b = reinterpret_cast<unsigned char *>(&p[0]);
    put_be64(b, position);
    put_be32(b + 8, static_cast<std::uint32_t>(count));
    if (count > 0) {
        std::memcpy(b + 12, values, 4 * count);
    }
    return p;
}

std::string join_vector_payloads(const std::vector<std::string> & payloads, std::size_t first, std::size_t n) {
    std::size_t floats = 0;
    for (std::size_t i = first; i < first + n; ++i) {
        floats += (payloads[i].size() - 12) / 4;
    }
    std::string p(12, '\0');
    p.reserve(12 + 4 * floats);
    std::memcpy(&p[0], payloads[first].data(), 8); // the first position
    put_be32(reinterpret_cast<unsigned char *>(&p[8]), static_cast<std::uint32_t>(floats));
    for (std::size_t i = first; i < first + n; ++i) {
        p.append(payloads[i], 12, std::string::npos);
    }
    return p;
}

bool read_vector_payload(const std::string & payload, std::uint64_t * position, std::vector<float> * values) {
    if (payload.size() < 12) {
        return false;
    }
    const unsigned char * b = reinterpret_cast<const unsigned char *>(payload.data());
    const std::uint64_t count = get_be32(b + 8);
    if (payload.size() != 12 + 4 * count) {
        return false;
    }
    *position = get_be64(b);
    values->resize(count);
    if (count > 0) {
        std::memcpy(values->data(), b + 12, 4 * count);
    }
    return true;
}

bool read_token_payload(const std::string & payload, std::int32_t * token, std::uint64_t * position) {
    Json body;
    std::int64_t t = 0, p = 0;
    if (!parse_json(payload, body) || !json_integer(body.find("token"), &t) ||
        !json_integer(body.find("position"), &p) || t < INT32_MIN || t > INT32_MAX || p < 0) {
        return false;
    }
    *token = static_cast<std::int32_t>(t);
    *position = static_cast<std::uint64_t>(p);
    return true;
}

bool read_refusal(const Frame & f, RefusalReply * out) {
    Json body;
    if (f.type != FRAME_REFUSED || !parse_json(f.payload, body)) {
        return false;
    }
    const Json * code = body.find("code");
    const Json * message = body.find("message");
    if (code == nullptr || message == nullptr || code->kind != JSON_STRING || message->kind != JSON_STRING) {
        return false;
    }
    out->code = code->text;
    out->message = message->text;
    return true;
}

std::string describe_reply(const Frame & f) {
    RefusalReply r;
    if (read_refusal(f, &r)) {
        return r.code + ": " + r.message;
    }
    return "unexpected frame of type " + std::to_string(f.type);
}
