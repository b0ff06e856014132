// The backward kernel for frozen F16 and quantized weights (out_prod with a
// non-F32 first operand) converts weight rows in blocks: it must give what
// the F32 kernel gives for the same values, for shapes that fill no block
// evenly and on several threads.

#include "backend/backend_modules.h"
#include "ggml.h"
#include "ggml-backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// The graph runs on the CPU backend as llama.cpp runs it, on two threads.
void compute_on_cpu(ggml_cgraph * gf) {
    load_backends();
    ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    ASSERT_NE(cpu, nullptr);
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_get_device(cpu));
    auto set_n_threads = (ggml_backend_set_n_threads_t) ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads");
    ASSERT_NE(set_n_threads, nullptr);
    set_n_threads(cpu, 2);
    EXPECT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
    ggml_backend_free(cpu);
}

std::vector<float> out_prod(ggml_type type, const std::vector<float> & w, int64_t k, int64_t n,
                            const std::vector<float> & g, int64_t t) {
    ggml_init_params ip = { 64ull << 20, nullptr, false };
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * w32 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, n);
    memcpy(w32->data, w.data(), w.size() * sizeof(float));
    ggml_tensor * wt = w32;
    if (type != GGML_TYPE_F32) {
        wt = ggml_new_tensor_2d(ctx, type, k, n);
        ggml_quantize_chunk(type, w.data(), wt->data, 0, n, k, nullptr);
    }
    ggml_tensor * grad = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n, t);  // [n, t], as a mul_mat's output grad
    memcpy(grad->data, g.data(), g.size() * sizeof(float));
    ggml_tensor * out = ggml_out_prod(ctx, wt, ggml_transpose(ctx, grad));  // [k, t]
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, out);
    compute_on_cpu(gf);
    std::vector<float> r((const float *) out->data, (const float *) out->data + k * t);
    ggml_free(ctx);
    return r;
}

TEST(OutProdBackward, ConvertedWeightsMatchTheF32Kernel) {
    const int64_t k = 64, n = 37, t = 150;  // n: no multiple of 16; t: no multiple of 64
    std::vector<float> w(k * n), g(n * t);
    for (size_t i = 0; i < w.size(); ++i) w[i] = std::sin(0.37f * (float) i);
    for (size_t i = 0; i < g.size(); ++i) g[i] = std::cos(0.11f * (float) i);
    for (ggml_type type : { GGML_TYPE_F16, GGML_TYPE_Q8_0 }) {
        // the F32 reference on the values the converted kernel sees
        std::vector<float> rounded(w.size());
        const auto * traits = ggml_get_type_traits(type);
        std::vector<uint8_t> q(ggml_row_size(type, k) * n);
        ggml_quantize_chunk(type, w.data(), q.data(), 0, n, k, nullptr);
        for (int64_t r = 0; r < n; ++r) traits->to_float(q.data() + r * ggml_row_size(type, k), rounded.data() + r * k, k);

        const std::vector<float> expect = out_prod(GGML_TYPE_F32, rounded, k, n, g, t);
        const std::vector<float> got = out_prod(type, w, k, n, g, t);
        ASSERT_EQ(got.size(), expect.size());
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_NEAR(got[i], expect[i], 1e-4f * (1.0f + std::fabs(expect[i]))) << ggml_type_name(type) << " at " << i;
        }
    }
}

} // namespace
