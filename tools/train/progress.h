#pragma once
// Training progress: a redrawn bar on a terminal, plain lines otherwise.

#include <chrono>
#include <cstdint>

class Progress {
public:
    explicit Progress(uint64_t tokens_per_step);
    void update(int32_t step, int32_t total, float loss);
    void finish();  // ends the bar's line

private:
    uint64_t tokens_per_step_;
    bool     terminal_;
    bool     drawn_ = false;
    std::chrono::steady_clock::time_point start_;
};
