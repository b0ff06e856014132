// Adapter averaging: out = weight_a * A + weight_b * B, tensor by tensor,
// from files alone (no model, no backend).

#include "common/error_text.h"
#include "files/adapter_output.h"
#include "files/model_check.h"
#include "qor_trainer.h"

#include "ggml-cpp.h"
#include "gguf.h"

#include <string>
#include <vector>

namespace {

// One adapter file with its tensor data loaded into a ggml context.
struct loaded_adapter {
    gguf_context_ptr gguf;
    ggml_context_ptr tensors;

    bool open(const char * path) {
        ggml_context * ctx = nullptr;
        gguf_init_params params = { /*no_alloc =*/ false, /*ctx =*/ &ctx };
        gguf.reset(gguf_init_from_file(path, params));
        tensors.reset(ctx);
        return gguf != nullptr && ctx != nullptr;
    }
};

// Each product and the sum rounded to float32 on its own: no fused
// multiply-add, so every machine computes the same bits.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif
void weighted_sum(const float * a, const float * b, float wa, float wb, float * out, int64_t n) {
    for (int64_t j = 0; j < n; ++j) {
        const float pb = b[j] * wb;
        const float pa = a[j] * wa;
        out[j] = pb + pa;
    }
}

// A tensor's dimensions as "8x16" (innermost first, as ggml counts them).
std::string dims_text(const ggml_tensor * t) {
    std::string text = std::to_string(t->ne[0]);
    for (int d = 1; d < ggml_n_dims(t); ++d) {
        text += "x" + std::to_string(t->ne[d]);
    }
    return text;
}

} // namespace

extern "C" int32_t qor_adapter_average(const char * adapter_a, const char * adapter_b, float weight_a,
                                       float weight_b, const char * out_path, char * err, size_t err_size) {
    if (adapter_a == nullptr || adapter_b == nullptr || out_path == nullptr) {
        return fail(err, err_size, "missing adapter path");
    }
    // checked before loading: a tensor claiming more data than the file
    // holds would make the loader ask for that much memory and abort
    loaded_adapter a;
    std::string bad = check_adapter_file(adapter_a);
    if (!bad.empty()) {
        return fail(err, err_size, (std::string("cannot read adapter A: ") + adapter_a + ": " + bad).c_str());
    }
    if (!a.open(adapter_a)) {
        return fail2(err, err_size, "cannot read adapter A: ", adapter_a);
    }
    loaded_adapter b;
    bad = check_adapter_file(adapter_b);
    if (!bad.empty()) {
        return fail(err, err_size, (std::string("cannot read adapter B: ") + adapter_b + ": " + bad).c_str());
    }
    if (!b.open(adapter_b)) {
        return fail2(err, err_size, "cannot read adapter B: ", adapter_b);
    }
    const int64_t n = gguf_get_n_tensors(a.gguf.get());
    if (n <= 0 || gguf_get_n_tensors(b.gguf.get()) != n) {
        return fail(err, err_size, "adapters have different tensor counts - cannot average");
    }

    std::vector<adapter_tensor> sums;
    for (int64_t i = 0; i < n; ++i) {
        const char * name = gguf_get_tensor_name(a.gguf.get(), i);
        const ggml_tensor * ta = ggml_get_tensor(a.tensors.get(), name);
        const ggml_tensor * tb = ggml_get_tensor(b.tensors.get(), name);
        if (ta == nullptr || tb == nullptr) {
            return fail(err, err_size, "tensor sets differ");
        }
        if (ta->type != GGML_TYPE_F32 || tb->type != GGML_TYPE_F32) {
            return fail(err, err_size, "adapter tensors are not F32 - cannot average");
        }
        const int64_t count = ggml_nelements(ta);
        if (ggml_nelements(tb) != count) {
            return fail(err, err_size, "tensor shapes differ - cannot average");
        }
        // equal counts in another shape (an 8x16 and a 16x8) would be added
        // in memory order, element to unrelated element
        if (!ggml_are_same_shape(ta, tb)) {
            return fail(err, err_size, (std::string("tensor shapes differ - cannot average: ") + name + " is " +
                                        dims_text(ta) + " in A, " + dims_text(tb) + " in B").c_str());
        }
        if (ta->data == nullptr || tb->data == nullptr) {
            return fail(err, err_size, "tensor data unavailable");
        }
        adapter_tensor sum;
        sum.name  = name;
        sum.shape = ta;
        sum.values.resize((size_t) count);
        weighted_sum((const float *) ta->data, (const float *) tb->data, weight_a, weight_b, sum.values.data(), count);
        sums.push_back(std::move(sum));
    }
    std::string reason;
    if (!write_adapter_file(a.gguf.get(), sums, out_path, reason)) {
        return fail(err, err_size, (std::string("failed to write averaged adapter: ") + out_path + ": " + reason).c_str());
    }
    return 0;
}
