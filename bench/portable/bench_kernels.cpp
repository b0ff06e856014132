// bench_kernels: prompt and decode speed of one build's CPU kernels through
// the shared library: the model split in two stage windows in one process,
// hidden states handed from the head to the tail as a pipeline does.
//
//   bench_kernels --model M.gguf [--threads 4] [--prompt 512] [--decode 64] [--depth 0] [--reps 3]
//
// prompt: --prompt tokens fed in one call, tokens per second;
// decode: after --depth positions of context, --decode tokens fed and
//         sampled one at a time (greedy), tokens per second.
// Each figure is the median of --reps runs, as tokens per wall-clock second
// and as tokens per second of the process's CPU time (user and system, all
// threads): on a busy machine the CPU-time figure of a one-thread run is the
// one that still measures the kernels. compare.sh runs this program of two
// builds in turn and prints their ratios.

#include "bench_common.h"
#include "qor_trainer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

struct options {
    std::string model;
    int threads = 4, prompt = 512, decode = 64, depth = 0, reps = 3;
};

[[noreturn]] void die(const char * what, const char * err) {
    std::fprintf(stderr, "bench_kernels: %s: %s\n", what, err);
    std::exit(1);
}

std::vector<int32_t> some_tokens(int n, int n_vocab) {
    std::vector<int32_t> t(n);
    for (int i = 0; i < n; ++i) t[i] = 100 + (i * 7919) % (n_vocab - 200);
    return t;
}

} // namespace

int main(int argc, char ** argv) {
    options o;
    if (!parse_bench_flags("bench_kernels", argc, argv, &o.model,
                           { { "--threads", &o.threads }, { "--prompt", &o.prompt }, { "--decode", &o.decode },
                             { "--depth", &o.depth }, { "--reps", &o.reps } })) {
        return 2;
    }
    if (o.model.empty() || o.reps < 1) { std::fprintf(stderr, "bench_kernels: --model is required\n"); return 2; }
    qor_set_log_callback([](void *, int32_t, const char *) -> int32_t { return 0; }, nullptr);

    char err[512] = "";
    const int n_ctx = std::max(o.prompt, o.depth) + o.decode + 16;
    qor_stage probe = qor_stage_create(o.model.c_str(), 0, 1, 16, 1, 1, err, sizeof err);
    if (probe == nullptr) die("create", err);
    const int cut = qor_stage_n_layer(probe) / 2;
    const int n_vocab = qor_stage_n_vocab(probe);
    qor_stage_destroy(probe);
    qor_stage head = qor_stage_create(o.model.c_str(), 0, cut, n_ctx, 1, o.threads, err, sizeof err);
    if (head == nullptr) die("create", err);
    qor_stage tail = qor_stage_create(o.model.c_str(), cut, -1, n_ctx, 1, o.threads, err, sizeof err);
    if (tail == nullptr) die("create", err);
    const std::vector<int32_t> tokens = some_tokens(std::max(o.prompt, o.depth), n_vocab);
    const qor_chat_sampling greedy = {0, 0, 0, 0, 1.0f};
    std::vector<float> hidden((size_t) std::max(o.prompt, o.depth) * qor_stage_n_embd(head));
    auto feed = [&](const int32_t * t, int n, int pos) {
        if (qor_stage_feed_tokens(head, 0, t, n, pos, hidden.data(), err, sizeof err) != 0 ||
            qor_stage_feed_hidden(tail, 0, hidden.data(), n, pos, nullptr, err, sizeof err) != 0) {
            die("feed", err);
        }
    };
    auto clear = [&] { qor_stage_clear_seq(head, 0); qor_stage_clear_seq(tail, 0); };

    std::vector<double> prompt_tps, decode_tps, prompt_cpu, decode_cpu;
    for (int r = 0; r < o.reps; ++r) {
        clear();
        auto t0 = std::chrono::steady_clock::now();
        double c0 = cpu_seconds();
        feed(tokens.data(), o.prompt, 0);
        int32_t tok = 0;
        if (qor_stage_sample(tail, 0, &greedy, &tok, err, sizeof err) != 0) die("sample", err);
        prompt_tps.push_back(o.prompt / seconds_since(t0));
        prompt_cpu.push_back(o.prompt / (cpu_seconds() - c0));

        clear();
        int pos = 0;
        if (o.depth > 0) {
            feed(tokens.data(), o.depth, 0);
            pos = o.depth;
        }
        t0 = std::chrono::steady_clock::now();
        c0 = cpu_seconds();
        for (int i = 0; i < o.decode; ++i, ++pos) {
            feed(&tok, 1, pos);
            if (qor_stage_sample(tail, 0, &greedy, &tok, err, sizeof err) != 0) die("sample", err);
        }
        decode_tps.push_back(o.decode / seconds_since(t0));
        decode_cpu.push_back(o.decode / (cpu_seconds() - c0));
    }
    qor_stage_destroy(tail);
    qor_stage_destroy(head);
    std::printf("prompt %d: %.1f tok/s, %.1f tok/cpu-s\n", o.prompt, median(prompt_tps), median(prompt_cpu));
    std::printf("decode %d at depth %d: %.2f tok/s, %.2f tok/cpu-s\n", o.decode, o.depth, median(decode_tps),
                median(decode_cpu));
    return 0;
}
