/*
 * Builds the stage's reply bodies as JSON text by concatenation and reads them back through the
 * JSON parser; the readers fill their outputs only after every check has passed.
 */
#include "reply_payloads.h"

#include "json.h"

std::string token_payload(std::int32_t token, std::uint64_t position) {
    return "{\"token\":" + std::to_string(token) + ",\"position\":" + std::to_string(position) + "}";
}

std::string position_payload(std::uint64_t position) { return "{\"position\":" + std::to_string(position) + "}"; }

bool read_token_payload(const std::string & payload, std::int32_t * token, std::uint64_t * position) {
    Json body;
    std::int64_t t = 0, p = 0;
    // Both numbers are read as signed 64-bit and range-checked before narrowing: a token of
    // 2147483648 or a position of -1 is refused instead of wrapping.
    if (!parse_json(payload, body) || !json_integer(body.find("token"), &t) ||
        !json_integer(body.find("position"), &p) || t < INT32_MIN || t > INT32_MAX || p < 0) {
        return false;
    }
    *token = static_cast<std::int32_t>(t);
    *position = static_cast<std::uint64_t>(p);
    return true;
}

std::string refusal_payload(const std::string & code, const std::string & message) {
    // Either text may hold quotes or backslashes, which unescaped would break the JSON string.
    return "{\"code\":\"" + json_escape(code) + "\",\"message\":\"" + json_escape(message) + "\"}";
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
