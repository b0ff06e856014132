#pragma once
// The token llama.cpp's greedy sampler picks from a row of logits, found
// without building its candidate array.

#include <cstdint>

// The first token whose logit no later one exceeds, as the greedy stage
// scans the vocabulary in token order. n_vocab >= 1.
int32_t first_largest(const float * logits, int32_t n_vocab);
