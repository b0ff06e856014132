// Export of the trained adapter and its five-number signature.

#include "trainer/trainer_impl.h"
#include "trainer/lora_pairs.h"
#include "files/adapter_output.h"
#include "files/platform/file_platform.h"

#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "gguf.h"

#include <cmath>
#include <string>

extern "C" int32_t qor_trainer_export(qor_trainer * tr, const char * out_path) {
    if (tr == nullptr || out_path == nullptr) {
        return -1;
    }
    // Replacing the starting adapter is allowed (the file is moved into place
    // whole); replacing the base model or the shard is a mistake.
    const file_identity target = identify_file(out_path);
    if (target == tr->model_file || target == tr->shard_file) {
        return -1;
    }
    gguf_init_params meta_only = { /*no_alloc =*/ true, /*ctx =*/ nullptr };
    gguf_context_ptr source(gguf_init_from_file(tr->adapter_path_copy.c_str(), meta_only));
    if (!source) {
        return -1;
    }
    std::vector<adapter_tensor> tensors;
    for (const llama_adapter_lora_pair & p : lora_pairs(tr->adapter.get())) {
        const struct { ggml_tensor * t; const char * suffix; } sides[] = { { p.a, ".lora_a" }, { p.b, ".lora_b" } };
        for (const auto & side : sides) {
            if (side.t->type != GGML_TYPE_F32) {
                return -1;
            }
            adapter_tensor t;
            t.name  = std::string(p.base_name) + side.suffix;
            t.shape = side.t;
            t.values.resize((size_t) ggml_nelements(side.t));
            ggml_backend_tensor_get(side.t, t.values.data(), 0, ggml_nbytes(side.t));
            tensors.push_back(std::move(t));
        }
    }
    // Training that diverged (a learning rate far too high) leaves NaN or
    // infinite weights, and such an adapter makes every reply garbage.
    if (!adapter_values_finite(tensors)) {
        return QOR_TRAINER_NOT_FINITE;
    }
    std::string reason;
    return write_adapter_file(source.get(), tensors, out_path, reason) ? 0 : -1;
}

extern "C" int32_t qor_trainer_signature(qor_trainer * tr, qor_adapter_signature * out) {
    if (tr == nullptr || out == nullptr) {
        return -1;
    }
    const std::vector<llama_adapter_lora_pair> pairs = lora_pairs(tr->adapter.get());
    if (pairs.empty()) {
        return -1;
    }
    double sum = 0.0, sum_sq = 0.0, sum_abs = 0.0, sum_abs_b = 0.0;
    int64_t count = 0, count_b = 0;
    std::vector<float> buf;  // one tensor at a time
    for (const llama_adapter_lora_pair & p : pairs) {
        for (ggml_tensor * t : { p.a, p.b }) {
            if (t->type != GGML_TYPE_F32) {
                return -1;
            }
            const int64_t n = ggml_nelements(t);
            buf.resize((size_t) n);
            ggml_backend_tensor_get(t, buf.data(), 0, ggml_nbytes(t));
            const bool is_b = t == p.b;
            for (float f : buf) {
                const double v = f;
                sum += v;
                sum_sq += v * v;
                sum_abs += std::fabs(v);
                if (is_b) {
                    sum_abs_b += std::fabs(v);
                }
            }
            count += n;
            if (is_b) {
                count_b += n;
            }
        }
    }
    if (count == 0) {
        return -1;
    }
    const double mean = sum / (double) count;
    const double variance = sum_sq / (double) count - mean * mean;
    out->mean       = mean;
    out->std_dev    = variance > 0.0 ? std::sqrt(variance) : 0.0;
    out->mean_abs   = sum_abs / (double) count;
    out->mean_abs_b = count_b > 0 ? sum_abs_b / (double) count_b : 0.0;
    out->n_values   = count;
    return 0;
}
