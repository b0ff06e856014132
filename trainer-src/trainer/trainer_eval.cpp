// The two evaluations: through the training context, grouped like training
// windows, and row by row in a small context of its own.

#include "trainer/trainer_windows.h"
#include "common/compute_pool.h"

#include "llama.h"

#include <cmath>
#include <utility>

extern "C" int32_t qor_trainer_eval(qor_trainer * tr, float * loss_out) {
    if (tr == nullptr || loss_out == nullptr) {
        return -1;
    }
    const std::vector<token_row> points = eval_points(tr);
    const ggml_opt_dataset_ptr dataset = make_dataset(tr->shard, points, (int32_t) tr->n_ctx);
    ggml_opt_result_reset(tr->result_eval.get());
    llama_opt_epoch(tr->ctx.get(), dataset.get(), tr->result_train.get(), tr->result_eval.get(),
                    /*idata_split =*/ 0, nullptr, nullptr);
    double loss = 0.0;
    ggml_opt_result_loss(tr->result_eval.get(), &loss, nullptr);
    *loss_out = (float) loss;
    return 0;
}

static constexpr uint32_t kIsolatedCtx = 64;

static bool ensure_eval_ctx(qor_trainer * tr) {
    if (tr->eval_ctx != nullptr) {
        return true;
    }
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx           = kIsolatedCtx;
    cp.n_batch         = kIsolatedCtx;
    cp.n_ubatch        = kIsolatedCtx;
    cp.n_threads       = trainer_threads(tr->spec);
    cp.n_threads_batch = trainer_threads(tr->spec);
    llama_context_ptr ctx(llama_init_from_model(tr->model.get(), cp));
    if (ctx == nullptr) {
        return false;
    }
    attach_compute_pool(ctx.get(), tr->pool.get());
    llama_adapter_lora * adapters[] = { tr->adapter.get() };
    float scale = 1.0f;
    if (llama_set_adapters_lora(ctx.get(), adapters, 1, &scale) != 0) {
        return false;
    }
    tr->eval_ctx = std::move(ctx);
    return true;
}

// Negative log-likelihood of row[1..n) given its prefixes, summed in float64.
static bool score_row(llama_context * ctx, const token_row & row, size_t n, double & total) {
    llama_memory_clear(llama_get_memory(ctx), /*data =*/ true);
    batch_holder holder((int32_t) n, 0, 1);
    llama_batch & batch = holder.get();
    for (size_t k = 0; k < n; ++k) {
        batch.token[k]     = row[k];
        batch.pos[k]       = (llama_pos) k;
        batch.n_seq_id[k]  = 1;
        batch.seq_id[k][0] = 0;
        batch.logits[k]    = k + 1 < n;
    }
    batch.n_tokens = (int32_t) n;
    if (llama_decode(ctx, batch) != 0) {
        return false;
    }
    const float * logits = llama_get_logits(ctx);
    const int32_t n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(llama_get_model(ctx)));
    for (size_t k = 0; k + 1 < n; ++k) {
        const float * row_scores = logits + k * (size_t) n_vocab;
        float m = row_scores[0];
        for (int32_t v = 1; v < n_vocab; ++v) {
            m = row_scores[v] > m ? row_scores[v] : m;
        }
        double sum = 0.0;
        for (int32_t v = 0; v < n_vocab; ++v) {
            const float diff = row_scores[v] - m;
            sum += std::exp((double) diff);
        }
        total += (double) (m - row_scores[row[k + 1]]) + std::log(sum);
    }
    return true;
}

extern "C" int32_t qor_trainer_eval_isolated(qor_trainer * tr, float * loss_out) {
    if (tr == nullptr || loss_out == nullptr) {
        return -1;
    }
    if (!ensure_eval_ctx(tr)) {
        return -1;
    }
    const shard_data & s = tr->shard;
    if (s.eval.empty()) {
        return -1;
    }
    double total = 0.0;
    uint64_t count = 0;
    for (size_t i = 0; i < s.eval.size(); ++i) {
        const size_t n = real_length(s.eval, s.eval_real_len, s.pad_token, i);
        // A row longer than the context would end the process in the
        // decoder's batch-size assertion; it cannot be scored here.
        if (n <= 1 || n > kIsolatedCtx) {
            continue;
        }
        if (!score_row(tr->eval_ctx.get(), s.eval[i], n, total)) {
            return -1;
        }
        count += n - 1;
    }
    if (count == 0) {
        return -1;
    }
    *loss_out = (float) (total / (double) count);
    return 0;
}
