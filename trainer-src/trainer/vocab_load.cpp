#include "trainer/vocab_load.h"
#include "backend/backend_modules.h"
#include "files/model_check.h"

#include "llama.h"

#include <cstdint>

llama_model * load_vocab(const char * model_path, std::string & bad) {
    bad = check_model_file(model_path, /*vocab_only =*/ true);
    if (!bad.empty()) {
        return nullptr;
    }
    load_backends();
    llama_model_params mp = llama_model_default_params();
    mp.vocab_only = true;
    return llama_model_load_from_file(model_path, mp);
}

size_t max_text_bytes(const llama_vocab * vocab, size_t max_tokens) {
    const enum llama_vocab_type type = llama_vocab_type(vocab);
    if (type != LLAMA_VOCAB_TYPE_SPM && type != LLAMA_VOCAB_TYPE_BPE) {
        return (size_t) INT32_MAX;
    }
    int32_t longest = 1;
    char piece[256];
    const int32_t n_tokens = llama_vocab_n_tokens(vocab);
    for (llama_token t = 0; t < n_tokens; ++t) {
        int32_t n = llama_token_to_piece(vocab, t, piece, sizeof(piece), 0, /*special =*/ true);
        n = n < 0 ? -n : n;  // a longer piece reports its length negated
        longest = n > longest ? n : longest;
    }
    return max_tokens * (size_t) longest;
}
