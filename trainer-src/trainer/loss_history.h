#pragma once
// Figures over the losses qor_trainer_run records, for its summary.

#include <cstddef>
#include <vector>

// Mean of values[from, to), summed in float64; 0 for an empty range.
float mean_of(const std::vector<float> & values, size_t from, size_t to);
