// The whole model in one process, greedy: the prompt in one decode, then one
// token per decode. scripts/netns-pipeline.sh measures it in the same run as
// the pipelines it compares with it, on the same threads.
//
//   bench_whole_model --model M.gguf --prompt TEXT [--tokens 32] [--threads 2] [--spin-us N]
//
// Prints one line:
//   whole model: prompt of P tokens in X ms; N tokens, T tokens/s after the first (load ...)
#include "bench_support.h"
#include "whole_model.h"

int main(int argc, char ** argv) {
    const std::string model = arg_value(argc, argv, "--model", "");
    const std::string prompt = arg_value(argc, argv, "--prompt", "");
    const int tokens = std::stoi(arg_value(argc, argv, "--tokens", "32"));
    const int threads = std::stoi(arg_value(argc, argv, "--threads", "2"));
    const int spin_us = std::stoi(arg_value(argc, argv, "--spin-us", "-1"));
    if (model.empty() || prompt.empty() || tokens < 2) {
        std::fprintf(stderr, "usage: bench_whole_model --model M.gguf --prompt TEXT [--tokens N >= 2] [--threads N] "
                             "[--spin-us N]\n");
        return 2;
    }
    // room for a prompt of one token per byte, and the tokens after it
    const int n_ctx = static_cast<int>(prompt.size()) + tokens + 256;
    const WholeModel w = whole_model(model, prompt, tokens, threads, spin_us, n_ctx);
    std::printf("whole model: prompt of %zu tokens in %.1f ms; %zu tokens, %.2f tokens/s after the first (%s)\n",
                w.prompt_tokens, w.prompt_seconds * 1e3, w.tokens.size(), 1.0 / w.seconds_per_token,
                machine_load().c_str());
    return 0;
}
