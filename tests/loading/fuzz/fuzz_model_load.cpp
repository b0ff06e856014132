// libFuzzer target: a model file through the library's load path, as the
// create calls take it: the checks ahead of llama.cpp, then llama.cpp's
// loader, then a short use of what loaded. Built twice: vocabulary-only
// (shard preparation) and full (stage, chat and trainer creation).

#include "fuzz_support.h"
#include "files/model_check.h"

#include "llama.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    quiet_backend();
    const std::string & path = input_file(data, size);
#ifdef QOR_FUZZ_VOCAB_ONLY
    const bool vocab_only = true;
#else
    const bool vocab_only = false;
#endif
    if (!check_model_file(path, vocab_only).empty()) {
        return 0;
    }
    llama_model_params mp = llama_model_default_params();
    mp.vocab_only = vocab_only;
    mp.n_gpu_layers = 0;
    llama_model * model = llama_model_load_from_file(path.c_str(), mp);
    if (model == nullptr) {
        return 0;
    }
    tokenize_round_trip(llama_model_get_vocab(model));
    if (!vocab_only) {
        decode_two_tokens(model);
    }
    llama_model_free(model);
    return 0;
}
