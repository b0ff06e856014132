// The trainer settings (qor_trainer_spec) the tests and the benchmarks use:
// Adam with the usual betas and epsilon, no weight decay. The strings stay
// the caller's and must outlive the settings.
#pragma once

#include "qor_trainer.h"

#include <string>

inline qor_trainer_spec adam_spec(const std::string & model, const std::string & adapter, const std::string & shard,
                                  int steps, int batch_size, float learning_rate, int n_threads) {
    qor_trainer_spec s = {};
    s.base_model_path = model.c_str();
    s.adapter_in_path = adapter.c_str();
    s.shard_path      = shard.c_str();
    s.steps           = steps;
    s.batch_size      = batch_size;
    s.learning_rate   = learning_rate;
    s.adam_beta1      = 0.9f;
    s.adam_beta2      = 0.999f;
    s.adam_eps        = 1e-8f;
    s.weight_decay    = 0.0f;
    s.n_threads       = n_threads;
    return s;
}
