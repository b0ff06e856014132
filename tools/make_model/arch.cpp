/*
 * Keeps the supported architectures in one constant table, which serves both the lookup by exact
 * name and the list shown in messages. Lookups return pointers into that table, so they stay valid
 * for the whole run and are not to be freed.
 */
#include "arch.h"

namespace {

// The values are matched to ArchInfo by position, so reordering its fields means reordering every
// row.
const ArchInfo k_archs[] = {
    { "llama", "ggml-vocab-llama-spm.gguf", "Tiny Random Llama", false, false, true,  10000.0f,   1e-5f },
    { "qwen2", "ggml-vocab-qwen2.gguf",     "Tiny Random Qwen2", true,  false, false, 1000000.0f, 1e-6f },
    { "qwen3", "ggml-vocab-qwen2.gguf",     "Tiny Random Qwen3", false, true,  true,  1000000.0f, 1e-6f },
};

} // namespace

const ArchInfo * find_arch(const std::string & name) {
    for (const ArchInfo & a : k_archs) {
        if (name == a.name) {
            return &a;
        }
    }
    return nullptr;
}

std::string arch_names() {
    std::string s;
    for (const ArchInfo & a : k_archs) {
        if (!s.empty()) {
            s += "|";
        }
        s += a.name;
    }
    return s;
}
