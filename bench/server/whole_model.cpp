#include "whole_model.h"

#include "bench_support.h"
#include "reference.h"

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "llama.h"

#include <memory>

WholeModel whole_model(const std::string & path, const std::string & text, int tokens, int threads, int spin_us,
                       int n_ctx, bool mlock) {
    quiet_llama_logs();
    ReferenceParams params;
    params.mlock = mlock;
    params.n_ctx = n_ctx;
    params.n_threads = threads;
    ReferenceModel whole(path, params);
    if (!whole.ok()) {
        std::fprintf(stderr, "cannot load %s into a plain context\n", path.c_str());
        std::exit(1);
    }
    // a thread pool of its own, as llama.cpp's tools make one, waiting as the library's do
    ggml_backend_reg_t cpu = ggml_backend_reg_by_name("CPU");
    auto * pool_new = (decltype(ggml_threadpool_new) *) ggml_backend_reg_get_proc_address(cpu, "ggml_threadpool_new");
    auto * pool_free = (decltype(ggml_threadpool_free) *) ggml_backend_reg_get_proc_address(cpu, "ggml_threadpool_free");
    auto * pool_spin = (decltype(ggml_threadpool_set_poll_us) *) ggml_backend_reg_get_proc_address(
        cpu, "ggml_threadpool_set_poll_us");
    ggml_threadpool_params tpp = ggml_threadpool_params_default(threads);
    tpp.poll = 0;
    // one worker per core when started on as many cores as threads, as the library's pools are
    const cpu_set_t allowed = current_cores();
    if (CPU_COUNT(&allowed) == threads && threads > 1) {
        for (int c = 0; c < CPU_SETSIZE && c < GGML_MAX_N_THREADS; ++c) {
            tpp.cpumask[c] = CPU_ISSET(c, &allowed) != 0;
        }
        tpp.strict_cpu = true;
    }
    std::unique_ptr<ggml_threadpool, decltype(pool_free)> pool(pool_new(&tpp), pool_free);
    sched_setaffinity(0, sizeof allowed, &allowed); // the pool pinned this thread to one core
    pool_spin(pool.get(), static_cast<uint32_t>(spin_us < 0 ? 1000 : spin_us));
    llama_attach_threadpool(whole.ctx(), pool.get(), pool.get());

    const std::vector<llama_token> prompt = whole.tokenize(text);
    WholeModel w;
    w.prompt_tokens = prompt.size();
    // From the first token to the last, as a pipeline's tokens are timed:
    // tokens - 1 decodes (the decode after the last token is not counted).
    double start = 0, first = 0, last = 0;
    std::vector<double> gaps;
    GreedyOptions timed;
    timed.on_token = [&](int i, llama_token) {
        const double t = now_seconds();
        if (i == 0) {  // the prompt's logits are in
            first = t;
            w.prompt_seconds = first - start;
        } else {
            gaps.push_back(t - last);
        }
        last = t;
    };
    start = now_seconds();
    w.tokens = whole.greedy(prompt, tokens, timed).tokens;
    w.seconds_per_token = (last - first) / (tokens - 1);
    w.median_token_seconds = median(gaps);
    llama_detach_threadpool(whole.ctx());  // the pool goes first
    return w;
}
