// qor-quantize-model IN.gguf OUT.gguf q8_0|q4_0|f16: a quantised copy of a
// model through llama.cpp's own quantiser, for tests and benchmarks of
// training over quantised bases.

#include "files/utf8_path.h"
#include "backend/backend_modules.h"
#include "llama.h"

#include <cstdio>
#include <cstring>

int main(int argc, char ** argv) {
    const utf8_arguments utf8_args(argc, argv);
    if (argc != 4) {
        fprintf(stderr, "usage: qor-quantize-model IN.gguf OUT.gguf q8_0|q4_0|f16\n");
        return 2;
    }
    static const struct { const char * name; llama_ftype ftype; } k_types[] = {
        { "q8_0", LLAMA_FTYPE_MOSTLY_Q8_0 },
        { "q4_0", LLAMA_FTYPE_MOSTLY_Q4_0 },
        { "f16",  LLAMA_FTYPE_MOSTLY_F16 },
    };
    llama_model_quantize_params params = llama_model_quantize_default_params();
    bool known = false;
    for (const auto & t : k_types) {
        if (strcmp(argv[3], t.name) == 0) {
            params.ftype = t.ftype;
            known = true;
        }
    }
    if (!known) {
        fprintf(stderr, "qor-quantize-model: unknown type '%s'\n", argv[3]);
        return 2;
    }
    load_backends();
    const uint32_t rc = llama_model_quantize(argv[1], argv[2], &params);
    llama_backend_free();
    if (rc != 0) {
        fprintf(stderr, "qor-quantize-model: quantising %s failed\n", argv[1]);
        return 1;
    }
    return 0;
}
