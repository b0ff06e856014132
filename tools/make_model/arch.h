// What differs between the supported architectures.
#pragma once

#include <string>

struct ArchInfo {
    const char * name;           // general.architecture
    const char * vocab_file;     // default vocabulary in the llama.cpp models dir
    const char * default_name;   // default general.name
    bool         qkv_bias;       // q/k/v projections carry biases
    bool         qk_norm;        // per-head RMS norms on q and k
    bool         free_head_dim;  // llama.cpp sizes q and the output projection by the head size, not n_embd
    float        rope_freq_base;
    float        rms_eps;
};

// Returns nullptr for an unknown architecture.
const ArchInfo * find_arch(const std::string & name);

// "llama|qwen2|qwen3", for messages.
std::string arch_names();
