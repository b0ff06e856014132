// The adapter file writer.

#include "files/adapter_output.h"
#include "files/gguf_output.h"

#include "ggml-cpp.h"
#include "gguf.h"

#include <cmath>

bool adapter_values_finite(const std::vector<adapter_tensor> & tensors) {
    for (const adapter_tensor & t : tensors) {
        for (const float v : t.values) {
            if (!std::isfinite(v)) {
                return false;
            }
        }
    }
    return true;
}

bool write_adapter_file(const gguf_context * keys, const std::vector<adapter_tensor> & tensors,
                        const std::string & path, std::string & reason) {
    if (!adapter_values_finite(tensors)) {
        reason = "the adapter holds a value that is not finite";
        return false;
    }
    gguf_context_ptr out(gguf_init_empty());
    gguf_set_kv(out.get(), keys);
    // headers only: each tensor's data points into its values
    const ggml_init_params ip = { (tensors.size() + 1) * ggml_tensor_overhead(), nullptr, /*no_alloc =*/ true };
    ggml_context_ptr headers(ggml_init(ip));
    for (const adapter_tensor & t : tensors) {
        ggml_tensor * h = ggml_dup_tensor(headers.get(), t.shape);
        ggml_set_name(h, t.name.c_str());
        h->data = const_cast<float *>(t.values.data());
        gguf_add_tensor(out.get(), h);
    }
    return write_gguf_file(out.get(), path, reason);
}
