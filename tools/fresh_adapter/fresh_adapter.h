#pragma once
// Making the first adapter of a training line: a LoRA adapter file for a
// base model with A drawn from a seeded uniform (Kaiming-style, bound
// 1/sqrt(fan_in)) and B zero, so the adapter starts as a no-op.

#include <cstdint>
#include <string>
#include <vector>

struct fresh_adapter_options {
    std::string model_path;
    std::string out_path;
    int32_t rank  = 8;
    float   alpha = 16.0f;
    std::vector<std::string> targets = {
        "attn_q", "attn_k", "attn_v", "attn_output", "ffn_gate", "ffn_up", "ffn_down" };
    uint64_t seed = 42;
};

// Writes the adapter; on failure returns false with a one-line message.
// Every target must name a per-layer weight ("blk.N.<target>.weight") that
// the base model holds in at least one layer.
bool make_fresh_adapter(const fresh_adapter_options & options, std::string & error);

// "a,b,c" into {"a", "b", "c"}; empty items are dropped.
std::vector<std::string> split_list(const std::string & text);
