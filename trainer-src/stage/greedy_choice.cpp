#include "stage/greedy_choice.h"

// The greedy stage's choice over the vocabulary in token order: the first
// token whose logit no later one exceeds. Comparisons with NaN are false, so
// a NaN first logit stays chosen and a later NaN is never chosen. Found in
// two passes: the largest logit over eight independent lanes (one running
// maximum through 150,000 logits waits on itself at every step), then the
// first token that has it.
int32_t first_largest(const float * logits, int32_t n_vocab) {
    if (!(logits[0] == logits[0])) {
        return 0;
    }
    constexpr int lanes = 8;
    float lane_max[lanes];
    for (float & m : lane_max) {
        m = logits[0];
    }
    int32_t t = 0;
    for (; t + lanes <= n_vocab; t += lanes) {
        for (int j = 0; j < lanes; ++j) {
            lane_max[j] = logits[t + j] > lane_max[j] ? logits[t + j] : lane_max[j];
        }
    }
    float largest = logits[0];
    for (; t < n_vocab; ++t) {
        largest = logits[t] > largest ? logits[t] : largest;
    }
    for (const float m : lane_max) {
        largest = m > largest ? m : largest;
    }
    int32_t best = 0;
    while (!(logits[best] == largest)) {
        ++best;
    }
    return best;
}
