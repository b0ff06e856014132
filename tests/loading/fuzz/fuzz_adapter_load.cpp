// libFuzzer target: an adapter file through the library's adapter paths:
// the checks, llama.cpp's adapter loader against a fixed tiny base model
// (QOR_FUZZ_BASE_MODEL) with one decode through the applied adapter, and
// averaging, which reads the file without a model.

#include "fuzz_support.h"
#include "files/model_check.h"
#include "qor_trainer.h"

#include "llama.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

llama_model * base_model() {
    static llama_model * model = [] {
        const char * path = getenv("QOR_FUZZ_BASE_MODEL");
        if (path == nullptr) {
            fprintf(stderr, "fuzz_adapter_load: set QOR_FUZZ_BASE_MODEL to a tiny model\n");
            abort();
        }
        llama_model_params mp = llama_model_default_params();
        mp.n_gpu_layers = 0;
        llama_model * m = llama_model_load_from_file(path, mp);
        if (m == nullptr) {
            fprintf(stderr, "fuzz_adapter_load: cannot load %s\n", path);
            abort();
        }
        return m;
    }();
    return model;
}

llama_context * base_context() {
    static llama_context * ctx = small_context(base_model());
    return ctx;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    quiet_backend();
    llama_context * ctx = base_context();
    const std::string & path = input_file(data, size);

    static const std::string out = path + ".avg";
    char err[256];
    qor_adapter_average(path.c_str(), path.c_str(), 0.5f, 0.5f, out.c_str(), err, sizeof(err));
    unlink(out.c_str());

    if (!check_adapter_file(path).empty()) {
        return 0;
    }
    llama_adapter_lora * adapter = llama_adapter_lora_init(base_model(), path.c_str());
    if (adapter == nullptr) {
        return 0;
    }
    float scale = 1.0f;
    if (llama_set_adapters_lora(ctx, &adapter, 1, &scale) == 0) {
        llama_memory_clear(llama_get_memory(ctx), true);
        llama_token tokens[2] = { 0, 1 };
        llama_decode(ctx, llama_batch_get_one(tokens, 2));
    }
    llama_set_adapters_lora(ctx, nullptr, 0, nullptr);
    llama_adapter_lora_free(adapter);
    return 0;
}
