// HELLO: the client proves it means this stage (model, window, vector format).
#include "handler.h"

#include "access_key.h"
#include "feed_batch.h"
#include "json.h"
#include "log_line.h"

// The checks run in order, and since refuse() does not return, code below a check may rely on it
// having passed. The connection's own fields are written only at the end, so a HELLO turned away
// by a check here leaves them as they were.
std::vector<Reply> Handler::on_hello(const Frame & f) {
    if (greeted) {
        refuse("BAD_STATE", "already greeted", f.sequence);
    }
    if (f.session_id == 0) {
        refuse("BAD_FRAME", "session id must be nonzero", f.sequence);
    }
    const Json body = parse_body(f, "HELLO");
    if (!state->access_key.empty()) {
        // Before anything else is compared, so a client without the key
        // learns nothing about the stage.
        const Json * key = body.find("access_key");
        if (key == nullptr) {
            refuse("ACCESS_DENIED", "stage requires an access key", f.sequence);
        }
        // The kind is tested first, so a key sent as a number or an object is refused without its
        // text being compared.
        if (key->kind != JSON_STRING || !access_key_matches(key->text, state->access_key)) {
            refuse("ACCESS_DENIED", "access key does not match", f.sequence);
        }
    }
    // Presence is checked for all five keys up front, which is why the code below can read
    // hash->kind and dtype->kind without a null test. A missing key is BAD_FRAME, while a present
    // but wrong value gets the mismatch code of its own check.
    for (const char * key : {"model_hash", "layer_from", "layer_to", "dtype", "hidden_size"}) {
        if (body.find(key) == nullptr) {
            refuse("BAD_FRAME", std::string("HELLO missing ") + key, f.sequence);
        }
    }

    // Messages name the stage's values, so a client can correct itself.
    const Json * hash = body.find("model_hash");
    if (hash->kind != JSON_STRING || hash->text != state->model_hash) {
        refuse("MODEL_MISMATCH", "stage holds a different model", f.sequence);
    }
    std::int64_t from = 0, to = 0;
    // Both ends must equal the stage's own, so a client asking for part of the window is refused.
    // The range is half-open: from 0 to 12 covers layers 0 through 11. A value that json_integer
    // cannot read gets the same refusal as a wrong number.
    if (!json_integer(body.find("layer_from"), &from) || from != state->layer_from ||
        !json_integer(body.find("layer_to"), &to) || to != state->layer_to) {
        refuse("RANGE_MISMATCH",
               "stage holds layers [" + std::to_string(state->layer_from) + ", " + std::to_string(state->layer_to) + ")",
               f.sequence);
    }
    const Json * dtype = body.find("dtype");
    std::int64_t width = 0;
    if (dtype->kind != JSON_STRING || dtype->text != "float32" || !json_integer(body.find("hidden_size"), &width) ||
        width != state->hidden_size) {
        refuse("DTYPE_MISMATCH", "stage dtype is float32, hidden_size " + std::to_string(state->hidden_size),
               f.sequence);
    }

    // The returned text is spliced into the ACK just before its closing brace, so it must be empty
    // or begin with a comma for the reply to stay valid JSON.
    const std::string batch_answer = negotiate_feed_batch(body, state->hidden_size, &feed_batch, &no_token_mark);
    greeted = true;
    log_line("HELLO ok session=" + std::to_string(f.session_id));
    return {reply_frame(FRAME_HELLO_ACK, f, 0,
                        "{\"model_hash\":\"" + json_escape(state->model_hash) +
                            "\",\"layer_from\":" + std::to_string(state->layer_from) +
                            ",\"layer_to\":" + std::to_string(state->layer_to) +
                            ",\"dtype\":\"float32\",\"hidden_size\":" + std::to_string(state->hidden_size) +
                            ",\"accepted\":true" + batch_answer + "}")};
}
