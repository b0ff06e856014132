// Command-line options of qor-make-model.
#pragma once

#include <cstdint>
#include <string>

struct ModelOptions {
    std::string arch;           // llama, qwen2 or qwen3
    std::string out_path;
    int         n_layer   = 4;
    int         n_embd    = 64;
    int         n_head    = 4;
    int         n_head_kv = 0;  // 0: same as n_head
    int         n_ff      = 0;  // 0: 2 * n_embd
    int         head_dim  = 0;  // 0: n_embd / n_head
    int         n_ctx     = 2048;
    std::string type      = "f32";
    uint64_t    seed      = 1;
    std::string vocab_path;     // empty: the arch's default vocabulary
    std::string template_path;
    std::string template_text;
    bool        has_template_text = false;
    std::string name;           // empty: the arch's default name
    bool        verbose = false;
};

extern const char * const kMakeModelUsage;

// Fills *out from the arguments and checks that they describe a model that
// can be built; false when --help was asked for. Throws cli::UsageError with
// a message for the user otherwise.
bool parse_make_model_options(int argc, char ** argv, ModelOptions * out);
