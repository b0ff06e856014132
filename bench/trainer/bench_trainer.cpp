// bench_trainer: LoRA step time, training tokens per second, the time of
// each evaluation and the peak resident memory of one trainer on a model,
// and the step against one plain forward pass over the same n_ctx tokens
// (the prompt processing of the whole model as a stage).
//
//   bench_trainer --model M.gguf [--n-ctx 512] [--threads 4] [--steps 5] [--rank 8]
//
// The adapter covers all seven projections; the shard is synthetic (64-token
// rows of ids below 1000), n_ctx / 64 rows per step. The trainer rounds its
// window up to a multiple of 256 tokens, so tokens/s and the forward pass
// count the window. Run by hand.

#include "bench_common.h"
#include "fresh_adapter.h"
#include "qor_trainer.h"
#include "scratch_dir.h"
#include "trainer_spec.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

double peak_rss_mib() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double) ru.ru_maxrss / 1024.0;
}

} // namespace

int main(int argc, char ** argv) {
    std::string model;
    int n_ctx = 512, threads = 4, steps = 5, rank = 8;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string f = argv[i];
        if (f == "--model") model = argv[i + 1];
        else if (f == "--n-ctx") n_ctx = atoi(argv[i + 1]);
        else if (f == "--threads") threads = atoi(argv[i + 1]);
        else if (f == "--steps") steps = atoi(argv[i + 1]);
        else if (f == "--rank") rank = atoi(argv[i + 1]);
    }
    if (model.empty() || n_ctx < 64 || n_ctx % 64 != 0 || steps < 1) {
        fprintf(stderr, "usage: bench_trainer --model M.gguf [--n-ctx 512] [--threads 4] [--steps 5] [--rank 8]\n");
        return 2;
    }
    // the adapter, the shard and the log, removed with the folder on every return
    const ScratchDir scratch("bench-trainer");
    const std::string adapter = scratch.file("adapter.gguf"), shard = scratch.file("shard.json");
    fresh_adapter_options o;
    o.model_path = model;
    o.out_path = adapter;
    o.rank = rank;
    o.alpha = 2.0f * rank;
    std::string error;
    if (!make_fresh_adapter(o, error)) {
        fprintf(stderr, "bench_trainer: %s\n", error.c_str());
        return 1;
    }
    const int batch = n_ctx / 64;
    const int window = (n_ctx + 255) / 256 * 256;  // the tokens one step trains on
    std::ofstream(shard) << "{\"seq_len\": 64, \"pad_token\": 2, \"train\": [" << shard_rows(batch, 0) << "], \"eval\": ["
                         << shard_rows(batch, 7) << "]}";

    const qor_trainer_spec spec = adam_spec(model, adapter, shard, steps, batch, 1e-4f, threads);
    qor_trainer_set_log_file(scratch.file("trainer.log").c_str());  // keeps the backend's log off the figures

    auto t0 = std::chrono::steady_clock::now();
    char err[512] = "";
    qor_trainer * t = qor_trainer_create(&spec, err, sizeof(err));
    if (t == nullptr) {
        fprintf(stderr, "bench_trainer: %s\n", err);
        return 1;
    }
    const double t_create = seconds_since(t0);

    std::vector<double> step_times, step_cpu;
    float loss = 0.0f;
    for (int s = 0; s <= steps; ++s) {  // step 0 warms up
        t0 = std::chrono::steady_clock::now();
        const double c0 = cpu_seconds();
        if (qor_trainer_step(t, &loss) != 0) {
            fprintf(stderr, "bench_trainer: step failed\n");
            return 1;
        }
        if (s > 0) {
            step_times.push_back(seconds_since(t0));
            step_cpu.push_back(cpu_seconds() - c0);
        }
    }
    std::sort(step_times.begin(), step_times.end());
    std::sort(step_cpu.begin(), step_cpu.end());
    const double step = step_times[step_times.size() / 2];
    const double step_cpu_s = step_cpu[step_cpu.size() / 2];

    t0 = std::chrono::steady_clock::now();
    qor_trainer_eval(t, &loss);
    const double t_eval = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    qor_trainer_eval_isolated(t, &loss);
    const double t_iso = seconds_since(t0);

    printf("model          %s\n", model.c_str());
    printf("n_ctx          %d (%d rows of 64; a window of %d tokens), threads %d, rank %d, all seven projections\n",
           n_ctx, batch, window, threads, rank);
    printf("create         %.2f s\n", t_create);
    printf("step (median)  %.3f s over %d steps, CPU time %.3f s\n", step, steps, step_cpu_s);
    printf("tokens/s       %.0f\n", window / step);
    printf("eval           %.3f s (%d datapoint)\n", t_eval, 1);
    printf("eval_isolated  %.3f s (%d rows of 64)\n", t_iso, batch);
    const double rss = peak_rss_mib();
    qor_trainer_destroy(t);

    // a plain forward pass over the window's tokens: the model as two stages
    // (token input needs a head that is not the tail), the second fed the
    // first's hidden states
    double forward = -1.0, forward_cpu = -1.0;
    qor_stage probe = qor_stage_create(model.c_str(), 0, 1, 64, 1, threads, err, sizeof(err));
    const int32_t n_layer = probe != nullptr ? qor_stage_n_layer(probe) : 0;
    qor_stage_destroy(probe);
    qor_stage head = n_layer > 1 ? qor_stage_create(model.c_str(), 0, n_layer - 1, window, 1, threads, err, sizeof(err))
                                 : nullptr;
    qor_stage tail = head != nullptr ? qor_stage_create(model.c_str(), n_layer - 1, -1, window, 1, threads, err, sizeof(err))
                                     : nullptr;
    if (head != nullptr && tail != nullptr) {
        std::vector<int32_t> tokens((size_t) window);
        for (int i = 0; i < window; ++i) tokens[(size_t) i] = 100 + (i * 17) % 900;
        std::vector<float> hidden((size_t) window * (size_t) qor_stage_n_embd(head));
        std::vector<double> times, cpu;
        for (int r = 0; r < 4; ++r) {  // the first warms up
            qor_stage_clear_seq(head, 0);
            qor_stage_clear_seq(tail, 0);
            t0 = std::chrono::steady_clock::now();
            const double c0 = cpu_seconds();
            if (qor_stage_feed_tokens(head, 0, tokens.data(), window, 0, hidden.data(), err, sizeof(err)) != 0 ||
                qor_stage_feed_hidden(tail, 0, hidden.data(), window, 0, nullptr, err, sizeof(err)) != 0) {
                break;
            }
            if (r > 0) {
                times.push_back(seconds_since(t0));
                cpu.push_back(cpu_seconds() - c0);
            }
        }
        std::sort(times.begin(), times.end());
        std::sort(cpu.begin(), cpu.end());
        if (!times.empty()) {
            forward = times[times.size() / 2];
            forward_cpu = cpu[cpu.size() / 2];
        }
    }
    qor_stage_destroy(tail);
    qor_stage_destroy(head);
    if (forward > 0) {
        printf("forward        %.3f s, CPU time %.3f s (%d tokens, prompt processing; median of 3)\n", forward,
               forward_cpu, window);
        printf("step / forward %.2f (CPU time %.2f)\n", step / forward, step_cpu_s / forward_cpu);
    } else {
        printf("forward        - (%s)\n", err);
    }
    printf("peak RSS       %.0f MiB (the trainer)\n", rss);
    return 0;
}
