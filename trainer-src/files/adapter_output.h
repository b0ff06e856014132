#pragma once
// Writing a LoRA adapter file: the key-value pairs of an existing adapter (or
// any GGUF description) and F32 tensors with their values, through the
// atomic output writer.

#include <string>
#include <vector>

struct ggml_tensor;
struct gguf_context;

// One tensor of the file: its name, the dimensions of `shape` (an F32
// tensor; its data is not read) and ggml_nelements(shape) values.
struct adapter_tensor {
    std::string name;
    const ggml_tensor * shape = nullptr;
    std::vector<float> values;
};

// True when no value of any tensor is NaN or infinite.
bool adapter_values_finite(const std::vector<adapter_tensor> & tensors);

// Writes `path`: the key-value pairs of `keys`, then the tensors in order.
// A value that is not finite is refused (such an adapter makes every reply
// garbage). On failure returns false with the reason; the previous file at
// `path` is untouched.
bool write_adapter_file(const gguf_context * keys, const std::vector<adapter_tensor> & tensors,
                        const std::string & path, std::string & reason);
