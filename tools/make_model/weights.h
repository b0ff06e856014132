// The tensors of a model: names and shapes as llama.cpp expects them for
// the arch, filled with seeded random values and encoded in their type.
#pragma once

#include "arch.h"
#include "make_model_options.h"

#include "ggml.h"

#include <cstdint>
#include <string>
#include <vector>

struct TensorData {
    std::string          name;
    ggml_type            type;
    int                  n_dims;
    int64_t              ne[2];  // ggml order: ne[0] is the row length
    std::vector<uint8_t> bytes;
};

std::vector<TensorData> make_weights(const ModelOptions & opt, const ArchInfo & arch, int64_t n_vocab);

// ggml type for --type f32|f16|q4_0
ggml_type matrix_type(const std::string & type);

// LLAMA_FTYPE value stored as general.file_type
uint32_t file_type_of(const std::string & type);
