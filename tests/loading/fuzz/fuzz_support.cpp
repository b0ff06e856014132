#include "fuzz_support.h"

#include "backend/backend_modules.h"
#include "scratch_dir.h"

#include "llama.h"

#include <cstdio>
#include <mutex>
#include <vector>

const std::string & input_file(const uint8_t * data, size_t size) {
    // A folder of this process's own under TMPDIR, removed at exit (libFuzzer
    // ends a run that found nothing with exit(); scripts/fuzz.sh removes what
    // a crash leaves); the adapter target's averaged output lives there too.
    static const ScratchDir scratch("qor-fuzz");
    static const std::string path = scratch.file("input.gguf");
    FILE * f = fopen(path.c_str(), "wb");
    if (f != nullptr) {
        fwrite(data, 1, size, f);
        fclose(f);
    }
    return path;
}

void quiet_backend() {
    static std::once_flag once;
    std::call_once(once, [] {
        llama_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
        load_backends();
        llama_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
    });
}

void tokenize_round_trip(const llama_vocab * vocab) {
    static const char text[] = "Hello world\n<s> caf\xC3\xA9 \xF0\x9F\x98\x80 123";
    std::vector<llama_token> tokens(256);
    const int32_t n = llama_tokenize(vocab, text, (int32_t) sizeof(text) - 1, tokens.data(), (int32_t) tokens.size(),
                                     /*add_special =*/ true, /*parse_special =*/ true);
    char piece[256];
    for (int32_t i = 0; i < n; ++i) {
        llama_token_to_piece(vocab, tokens[(size_t) i], piece, sizeof(piece), 0, false);
    }
    if (n > 0) {
        std::vector<char> back(4096);
        llama_detokenize(vocab, tokens.data(), n, back.data(), (int32_t) back.size(), false, false);
    }
}

llama_context * small_context(llama_model * model) {
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 16;
    cp.n_batch = 16;
    cp.n_ubatch = 16;
    cp.n_threads = 1;
    cp.n_threads_batch = 1;
    return llama_init_from_model(model, cp);
}

void decode_two_tokens(llama_model * model) {
    llama_context * ctx = small_context(model);
    if (ctx == nullptr) {
        return;
    }
    const int32_t n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(model));
    if (n_vocab > 1) {
        llama_token tokens[2] = { 0, 1 };
        llama_batch batch = llama_batch_get_one(tokens, 2);
        llama_decode(ctx, batch);
    }
    llama_free(ctx);
}
