// Training steps and runs: each step trains on the next n_ctx tokens of the
// stream of all real training tokens, wrapping around at its end.

#include "trainer/trainer_windows.h"
#include "trainer/diagnostics.h"
#include "trainer/loss_history.h"

#include "llama.h"

#include <chrono>
#include <cstring>

extern "C" int32_t qor_trainer_step(qor_trainer * tr, float * loss_out) {
    if (tr == nullptr || loss_out == nullptr) {
        return -1;
    }
    if (tr->token_stream.empty()) {
        build_token_stream(tr);
        if (tr->token_stream.empty()) {
            return -1;
        }
    }
    const std::vector<token_row> window = { next_window(tr) };
    const ggml_opt_dataset_ptr dataset = make_dataset(tr->shard, window, (int32_t) tr->n_ctx);
    ggml_opt_result_reset(tr->result_train.get());
    llama_opt_epoch(tr->ctx.get(), dataset.get(), tr->result_train.get(), tr->result_eval.get(),
                    /*idata_split =*/ 1, epoch_stage_callback, nullptr);
    double loss = 0.0;
    ggml_opt_result_loss(tr->result_train.get(), &loss, nullptr);

    tr->steps_done += 1;
    *loss_out = (float) loss;
    return 0;
}

extern "C" int32_t qor_trainer_run(qor_trainer * tr, qor_trainer_step_callback on_step, void * user_data,
                                   qor_trainer_summary * summary) {
    if (tr == nullptr) {
        return -1;
    }
    qor_stage_mark("epoch-enter");
    const auto t0 = std::chrono::steady_clock::now();

    int32_t result = 0;
    for (int32_t step = 1; step <= tr->spec.steps; ++step) {
        float loss = 0.0f;
        if (qor_trainer_step(tr, &loss) != 0) {
            return -1;
        }
        tr->loss_history.push_back(loss);
        if (on_step != nullptr && on_step(user_data, step, tr->spec.steps, loss) != 0) {
            result = 1;
            break;
        }
    }

    if (summary != nullptr) {
        memset(summary, 0, sizeof(*summary));
        const std::vector<float> & h = tr->loss_history;
        const size_t n = h.size();
        const size_t head = n < 5 ? n : 5;
        summary->losses_recorded = (int32_t) n;
        summary->steps_done      = tr->steps_done;
        summary->loss_head_mean  = mean_of(h, 0, head);
        summary->loss_tail_mean  = mean_of(h, n - head, n);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
        summary->elapsed_seconds = (double) ns.count() / 1000000000.0;
        qor_trainer_signature(tr, &summary->signature);  // left zero when it fails
    }
    return result;
}
