/*
 * Averages a slice of losses; callers keep its upper bound within the vector, since only emptiness
 * is checked.
 */
#include "trainer/loss_history.h"

float mean_of(const std::vector<float> & values, size_t from, size_t to) {
    if (to <= from) {
        return 0.0f;
    }
    double sum = 0.0;
    for (size_t i = from; i < to; ++i) {
        sum += values[i];
    }
    return (float) (sum / (double) (to - from));
}
