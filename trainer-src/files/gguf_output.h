#pragma once
// Writing a GGUF description with its tensor data through the atomic output
// writer: ggml's own file writer ignores the result of closing the file, so
// a full disk could pass for success.

#include <string>

struct gguf_context;

// Every tensor of `gguf` must carry its data (host memory). On failure
// returns false with the reason; the previous file at `path` is untouched.
bool write_gguf_file(const gguf_context * gguf, const std::string & path, std::string & reason);
