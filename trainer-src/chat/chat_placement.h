#pragma once
// Choosing where a chat model's layers go.

#include <cstdint>
#include <string>

struct gpu_choice {
    int32_t     n_layers = 0; // layers to offload; 0 keeps the model on the CPU
    std::string device;       // the chosen GPU's name, "" when none
};

// The first discrete or integrated GPU, when layers are asked for.
gpu_choice choose_gpu(int32_t n_gpu_layers);
