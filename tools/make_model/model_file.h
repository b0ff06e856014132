// Assembling the GGUF file: metadata llama.cpp needs for the arch, the
// tokenizer taken from a vocabulary file, and the tensors.
#pragma once

#include "arch.h"
#include "make_model_options.h"
#include "weights.h"

#include "ggml-cpp.h"

#include <string>
#include <vector>

// Opens a GGUF file for its metadata; throws if it cannot be read or
// holds no tokenizer.ggml.tokens.
gguf_context_ptr load_vocab(const std::string & path);

int64_t vocab_size(const gguf_context * vocab);

struct ModelFile {
    const ModelOptions &            opt;
    const ArchInfo &                arch;
    const gguf_context *            vocab;
    const std::string *             chat_template;  // nullptr: none
    const std::vector<TensorData> & tensors;
};

// Writes next to the target and renames into place, so a failed run leaves
// no half-written model behind; throws on failure.
void write_model_file(const ModelFile & model);
