// The CPU kernels of the backward pass: out_prod (the gradient of a mul_mat
// with respect to its input) for F32, F16 and quantized weights, its two
// forms for rows shorter than a vector (a LoRA adapter's rank), mul_mat with
// a short shared dimension, argmax, and the cross-entropy loss and its
// gradient with labels as class ids, each against a plain reference, for
// shapes that fill no block evenly, several planes and two threads.

#include "backend/backend_modules.h"
#include "ggml.h"
#include "ggml-backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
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

void fill(ggml_tensor * t, float phase) {
    float * d = (float *) t->data;
    for (int64_t i = 0; i < ggml_nelements(t); ++i) d[i] = std::sin(phase * (float) (i + 1));
}

float at(const ggml_tensor * t, int64_t i0, int64_t i1, int64_t i2) {
    return *(const float *) ((const char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2]);
}

struct OutProdCase {
    ggml_type type;
    int64_t k, n, t;     // dst is [k, t]; the sum runs over n
    int64_t planes, per; // src0 planes, dst planes per src0 plane (grouped-query attention)
    bool transposed;     // src1 a transposed view (a mul_mat's output gradient), else contiguous
};

TEST(BackwardKernels, OutProdMatchesAPlainSum) {
    const OutProdCase cases[] = {
        { GGML_TYPE_F32,  64, 37, 150, 1, 1, true },   // n: no multiple of the block; t: no multiple of 64
        { GGML_TYPE_F16,  96, 70,  65, 1, 1, true },
        { GGML_TYPE_Q8_0, 64, 37, 150, 1, 1, true },
        { GGML_TYPE_F32,  33, 20,   7, 2, 3, false },  // broadcast planes, contiguous src1
        { GGML_TYPE_F16,  40, 64,   9, 2, 2, false },
        { GGML_TYPE_F16, 1500, 37, 90, 1, 1, true },   // long rows: fewer dst rows per block, a partial column strip
        { GGML_TYPE_F32, 4100, 33, 30, 1, 1, false },
        { GGML_TYPE_F32,   8, 3000, 33, 1, 1, true },  // short rows: dot products with src0 columns
        { GGML_TYPE_F16,   8, 1500, 20, 2, 2, true },
        { GGML_TYPE_F32,   8, 40, 1500, 1, 1, false }, // short rows: multiply-adds along blocks of dst rows
        { GGML_TYPE_F32,   3, 70, 2100, 2, 2, false },
    };
    for (const OutProdCase & c : cases) {
        SCOPED_TRACE(std::string(ggml_type_name(c.type)) + " k" + std::to_string(c.k) + " n" + std::to_string(c.n) +
                     " t" + std::to_string(c.t));
        ggml_init_params ip = { 256ull << 20, nullptr, false };
        ggml_context * ctx = ggml_init(ip);
        ggml_tensor * w32 = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.k, c.n, c.planes);
        fill(w32, 0.37f);
        ggml_tensor * w = w32;
        if (c.type != GGML_TYPE_F32) {  // the reference uses the values the kernel sees
            w = ggml_new_tensor_3d(ctx, c.type, c.k, c.n, c.planes);
            ggml_quantize_chunk(c.type, (const float *) w32->data, w->data, 0, c.n * c.planes, c.k, nullptr);
            ggml_get_type_traits(c.type)->to_float(w->data, (float *) w32->data, ggml_nelements(w32));
        }
        ggml_tensor * g = c.transposed ? ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.n, c.t, c.planes * c.per)
                                       : ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.t, c.n, c.planes * c.per);
        fill(g, 0.11f);
        ggml_tensor * b = c.transposed ? ggml_transpose(ctx, g) : g;
        ggml_tensor * out = ggml_out_prod(ctx, w, b);
        ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, out);
        compute_on_cpu(gf);
        for (int64_t p = 0; p < c.planes * c.per; ++p) {
            for (int64_t i1 = 0; i1 < c.t; ++i1) {
                for (int64_t i0 = 0; i0 < c.k; ++i0) {
                    double s = 0;
                    for (int64_t j = 0; j < c.n; ++j) s += (double) at(w32, i0, j, p / c.per) * at(b, i1, j, p);
                    ASSERT_NEAR(at(out, i0, i1, p), s, 1e-4 * (1 + std::fabs(s))) << i0 << "," << i1 << "," << p;
                }
            }
        }
        ggml_free(ctx);
    }
}

TEST(BackwardKernels, ShortSharedDimensionMulMatAndArgmax) {
    for (const int64_t k : { 8, 16, 17 }) {  // 17 takes the ordinary path
        SCOPED_TRACE(k);
        const int64_t n = 100, t = 37;
        ggml_init_params ip = { 64ull << 20, nullptr, false };
        ggml_context * ctx = ggml_init(ip);
        ggml_tensor * a = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, k, n, 2);
        ggml_tensor * b = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, k, t, 2);
        fill(a, 0.29f);
        fill(b, 0.53f);
        ggml_tensor * m = ggml_mul_mat(ctx, a, b);
        ggml_tensor * best = ggml_argmax(ctx, ggml_reshape_2d(ctx, m, n, t * 2));
        ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, best);
        compute_on_cpu(gf);
        for (int64_t p = 0; p < 2; ++p) {
            for (int64_t j = 0; j < t; ++j) {
                int64_t arg = 0;
                for (int64_t i = 0; i < n; ++i) {
                    double s = 0;
                    for (int64_t q = 0; q < k; ++q) s += (double) at(a, q, i, p) * at(b, q, j, p);
                    ASSERT_NEAR(at(m, i, j, p), s, 1e-5);
                    if (at(m, i, j, p) > at(m, arg, j, p)) arg = i;
                }
                EXPECT_EQ(((const int32_t *) best->data)[p * t + j], arg);
            }
        }
        ggml_free(ctx);
    }
}

// The training loss takes its labels as one I32 class id per row (the token
// ids) in place of one-hot F32 rows: loss and gradient must be bit for bit
// those of the one-hot rows, also with the gradient written over the logits
// (the allocator gives it their memory), and both the plain sums. Ten rows
// in two planes (the ids' rows span planes too) on two threads, a row width
// that fills no vector, labels at both ends of the row.
TEST(BackwardKernels, CrossEntropyOfClassIdsIsThatOfOneHotRows) {
    const int64_t nc = 37, rows = 5, planes = 2, nr = rows * planes;
    const int32_t labels[nr] = { 0, 36, 5, 17, 36, 1, 0, 30, 12, 9 };
    const float d_loss = 0.75f;
    ggml_init_params ip = { 16ull << 20, nullptr, false };
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * logits = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, nc, rows, planes);
    fill(logits, 0.91f);
    float * l = (float *) logits->data;
    for (int64_t i = 0; i < ggml_nelements(logits); ++i) l[i] *= 6.0f;  // softmax far from uniform
    ggml_tensor * ids = ggml_new_tensor_3d(ctx, GGML_TYPE_I32, 1, rows, planes);
    std::memcpy(ids->data, labels, sizeof labels);
    ggml_tensor * one_hot = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, nc, rows, planes);
    std::memset(one_hot->data, 0, ggml_nbytes(one_hot));
    for (int64_t r = 0; r < nr; ++r) ((float *) one_hot->data)[r * nc + labels[r]] = 1.0f;
    ggml_tensor * grad = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    *(float *) grad->data = d_loss;
    ggml_tensor * logits_copy = ggml_dup_tensor(ctx, logits);
    std::memcpy(logits_copy->data, logits->data, ggml_nbytes(logits));

    ggml_tensor * loss_ids = ggml_cross_entropy_loss(ctx, logits, ids);
    ggml_tensor * loss_hot = ggml_cross_entropy_loss(ctx, logits, one_hot);
    ggml_tensor * back_ids = ggml_cross_entropy_loss_back(ctx, grad, logits, ids);
    ggml_tensor * back_hot = ggml_cross_entropy_loss_back(ctx, grad, logits, one_hot);
    ggml_tensor * back_over = ggml_cross_entropy_loss_back(ctx, grad, logits_copy, ids);
    back_over->data = logits_copy->data;  // in place, as the allocator lays it out
    ggml_cgraph * gf = ggml_new_graph(ctx);
    for (ggml_tensor * t : { loss_ids, loss_hot, back_ids, back_hot, back_over }) ggml_build_forward_expand(gf, t);
    compute_on_cpu(gf);

    EXPECT_EQ(std::memcmp(loss_ids->data, loss_hot->data, sizeof(float)), 0)
        << *(float *) loss_ids->data << " against " << *(float *) loss_hot->data;
    EXPECT_EQ(std::memcmp(back_ids->data, back_hot->data, ggml_nbytes(back_hot)), 0);
    EXPECT_EQ(std::memcmp(back_over->data, back_hot->data, ggml_nbytes(back_hot)), 0);
    double loss = 0;
    for (int64_t r = 0; r < nr; ++r) {
        const float * row = l + r * nc;
        double m = row[0], s = 0;
        for (int64_t i = 1; i < nc; ++i) m = std::max(m, (double) row[i]);
        for (int64_t i = 0; i < nc; ++i) s += std::exp(row[i] - m);
        loss += (m + std::log(s) - row[labels[r]]) / nr;
        for (int64_t i = 0; i < nc; ++i) {
            const double g = (std::exp(row[i] - m) / s - (i == labels[r] ? 1.0 : 0.0)) * d_loss / nr;
            ASSERT_NEAR(((const float *) back_ids->data)[r * nc + i], g, 1e-6) << "row " << r << ", class " << i;
        }
    }
    EXPECT_NEAR(*(const float *) loss_ids->data, loss, 1e-5 * loss);
    ggml_free(ctx);
}

} // namespace
