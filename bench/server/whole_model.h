// The whole model greedily in one process (the tests' plain llama.cpp
// reference) with a thread pool of its own, timed: what a pipeline of the
// same model is measured against.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct WholeModel {
    double seconds_per_token = 0; // generation, after the first token
    double median_token_seconds = 0; // the median gap between two tokens
    double prompt_seconds = 0;    // the prompt in one decode
    std::size_t prompt_tokens = 0;
    std::vector<int> tokens;
};

// `tokens` tokens after the prompt, on `threads` threads whose idle wait
// polls spin_us (negative: the library's 1000 us); mlock: the whole model
// file locked in RAM (llama.cpp's mmap+mlock load mode, which only warns when it
// cannot). Exits the process when the model cannot be loaded.
WholeModel whole_model(const std::string & path, const std::string & text, int tokens, int threads, int spin_us,
                       int n_ctx, bool mlock = false);
