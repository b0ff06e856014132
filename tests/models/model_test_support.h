// Helpers for the generated-model tests: running the generator, loading
// models with llama.cpp and reading GGUF tensors back.
#pragma once

#include "ggml-cpp.h"
#include "llama-cpp.h"
#include "file_text.h"
#include "model_paths.h"
#include "reference.h"
#include "scratch_dir.h"

#include <string>
#include <vector>

struct CommandResult {
    int         exit_code;
    std::string output;  // stdout and stderr together
};

// Runs qor-make-model with the given arguments.
CommandResult run_make_model(const std::vector<std::string> & args);

std::vector<llama_token> tokenize(const llama_model * model, const std::string & text);

// Feeds the prompt, then greedily extends it n_steps tokens. Every step's
// logits must be finite and not all equal; returns false (with a gtest
// failure) otherwise.
bool greedy_decode(const llama_model * model, const std::vector<llama_token> & prompt, int n_steps,
                   std::vector<llama_token> & generated);

// Argmax of the next-token logits after each single token of `inputs`,
// each fed as its own sequence.
std::vector<llama_token> next_tokens(const llama_model * model, const std::vector<llama_token> & inputs);

// A GGUF file with its tensor data in memory.
struct GgufFile {
    gguf_context_ptr gguf;
    ggml_context_ptr data;

    explicit GgufFile(const std::string & path);
    bool has_tensor(const std::string & name) const;
    ggml_type tensor_type(const std::string & name) const;
    std::vector<char> tensor_bytes(const std::string & name) const;
    std::string str(const std::string & key) const;  // "" when missing
    uint32_t u32(const std::string & key) const;     // 0 when missing
};
