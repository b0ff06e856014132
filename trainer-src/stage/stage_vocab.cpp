// Tokens and text on any stage.

#include "stage/stage_impl.h"

#include "llama.h"

#include <cstring>

static bool token_ok(const qor_stage_impl * st, int32_t token) {
    return token >= 0 && token < llama_vocab_n_tokens(st->vocab);
}

extern "C" int32_t qor_stage_tokenize(qor_stage st, const char * text, int32_t add_special,
                                      int32_t * tokens, int32_t capacity) {
    if (st == nullptr || st->vocab == nullptr || text == nullptr) {
        return -1;
    }
    const int32_t len  = (int32_t) std::strlen(text);
    const int32_t need = llama_tokenize(st->vocab, text, len, nullptr, 0, add_special != 0, true);
    const int32_t c    = need < 0 ? -need : need;
    if (tokens == nullptr || capacity < c) {
        return -c;
    }
    const int32_t got = llama_tokenize(st->vocab, text, len, tokens, capacity, add_special != 0, true);
    return got < 0 ? -1 : got;
}

extern "C" int32_t qor_stage_token_piece(qor_stage st, int32_t token, char * buf, int32_t len) {
    // an id outside the vocabulary would throw inside llama.cpp
    if (st == nullptr || st->vocab == nullptr || buf == nullptr || len <= 0 || !token_ok(st, token)) {
        return -1;
    }
    return llama_token_to_piece(st->vocab, token, buf, len, 0, false);
}

extern "C" int32_t qor_stage_token_is_eog(qor_stage st, int32_t token) {
    if (st == nullptr || st->vocab == nullptr || !token_ok(st, token)) {
        return 0;
    }
    return llama_vocab_is_eog(st->vocab, token) ? 1 : 0;
}
