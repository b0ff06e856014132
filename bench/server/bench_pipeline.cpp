// Generation speed of the pipeline through 2 local stage servers against
// one process running the whole model (plain llama.cpp), both greedy, one
// token per decode.
//
//   bench_pipeline [--tokens 64] [--threads 4] [--shape "<qor-make-model args>"]
//
// The default shape is a ~0.5B qwen2 model in f16 (generated once into
// /tmp/qor-bench). The head runs the first third of the layers in the
// client, each server one of the other two thirds.
//
// Each process computes a third of every token and then waits for the
// others; its compute threads fall asleep in the wait and wake up late, more
// so with more threads per process and on a busy machine (one window alone:
// 4 threads 5.6 -> 6.6-8.0 ms after a 20 ms pause, 2 threads 8.2 -> 9.1 ms).
// The machine load is printed with the figures.
#include "bench_support.h"
#include "pipeline.h"

#include "backend/backend_modules.h"
#include "llama.h"

namespace {

const char * const kPrompt = "Once upon a time";

// Seconds per generated token after the first, for the whole model.
double whole_model_seconds_per_token(const std::string & path, int tokens, int threads, std::vector<int> * out) {
    load_backends();
    llama_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    mp.use_extra_bufts = false;
    llama_model * model = llama_model_load_from_file(path.c_str(), mp);
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 1024;
    cp.n_threads = cp.n_threads_batch = threads;
    llama_context * ctx = llama_init_from_model(model, cp);
    const llama_vocab * vocab = llama_model_get_vocab(model);
    std::vector<llama_token> prompt(64);
    prompt.resize(static_cast<std::size_t>(
        llama_tokenize(vocab, kPrompt, static_cast<int32_t>(strlen(kPrompt)), prompt.data(), 64, true, true)));
    auto step = [&](llama_token t, int pos) {
        llama_batch b = llama_batch_init(1, 0, 1);
        b.token[0] = t;
        b.pos[0] = pos;
        b.n_seq_id[0] = 1;
        b.seq_id[0][0] = 0;
        b.logits[0] = true;
        b.n_tokens = 1;
        llama_decode(ctx, b);
        llama_batch_free(b);
        const float * logits = llama_get_logits_ith(ctx, -1);
        int best = 0;
        for (int i = 1; i < llama_vocab_n_tokens(vocab); ++i) {
            best = logits[i] > logits[best] ? i : best;
        }
        return best;
    };
    int pos = 0, next = 0;
    for (llama_token t : prompt) {
        next = step(t, pos++);
    }
    double first = 0;
    for (int i = 0; i < tokens; ++i) {
        out->push_back(next);
        if (i == 0) {
            first = now_seconds();
        }
        next = step(next, pos++);
    }
    const double per = (now_seconds() - first) / (tokens - 1);
    llama_free(ctx);
    llama_model_free(model);
    return per;
}

} // namespace

int main(int argc, char ** argv) {
    const int tokens = std::stoi(arg_value(argc, argv, "--tokens", "64"));
    const int threads = std::stoi(arg_value(argc, argv, "--threads", "4"));
    const std::string shape = arg_value(argc, argv, "--shape",
                                        "--arch qwen2 --layers 24 --embd 896 --heads 14 --kv-heads 2 --ff 4864 "
                                        "--type f16");
    std::string name = "pipeline";
    for (char c : shape) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    const std::string model = bench_model(name + ".gguf", shape);
    int layers = 24;
    const std::size_t at = shape.find("--layers ");
    if (at != std::string::npos) {
        layers = std::stoi(shape.substr(at + 9));
    }
    const int a = layers / 3, b = 2 * layers / 3;

    std::vector<int> whole_tokens;
    const double whole = whole_model_seconds_per_token(model, tokens, threads, &whole_tokens);

    ServerProcess s1, s2;
    const std::vector<std::string> extra = {"--threads", std::to_string(threads), "--ctx", "1024"};
    if (!s1.start_stage(model, a, b, extra) || !s2.start_stage(model, b, layers, extra)) {
        std::fprintf(stderr, "servers did not start\n");
        return 1;
    }
    PipelineOptions o;
    o.model = model;
    o.head_to = a;
    o.stages = {{"127.0.0.1", static_cast<std::uint16_t>(s1.port)}, {"127.0.0.1", static_cast<std::uint16_t>(s2.port)}};
    o.prompt = kPrompt;
    o.max_tokens = tokens;
    o.threads = threads;
    o.ctx = 1024;
    double first = 0, last = 0;
    int seen = 0;
    PipelineResult result;
    std::string error;
    const bool ok = run_pipeline(
        o,
        [&](std::int32_t, const std::string &) {
            last = now_seconds();
            if (seen++ == 0) {
                first = last;
            }
        },
        &result, &error);
    if (!ok) {
        std::fprintf(stderr, "pipeline failed: %s\n", error.c_str());
        return 1;
    }
    const double piped = (last - first) / (seen - 1);
    const bool same = std::vector<int>(result.tokens.begin(), result.tokens.end()) ==
                      std::vector<int>(whole_tokens.begin(), whole_tokens.begin() + result.tokens.size());
    std::printf("model %s (%d layers): head [0,%d), servers [%d,%d) and [%d,%d), %d threads each (%s)\n",
                model.c_str(), layers, a, a, b, b, layers, threads, machine_load().c_str());
    std::printf("  whole model, one process  %7.2f tokens/s\n", 1.0 / whole);
    std::printf("  pipeline, 2 servers       %7.2f tokens/s\n", 1.0 / piped);
    std::printf("  pipeline / whole          %7.3f (goal >= 0.97)\n", whole / piped);
    std::printf("  tokens %s (%zu generated)\n", same ? "identical" : "DIFFER", result.tokens.size());
    s1.send_signal(SIGTERM);
    s2.send_signal(SIGTERM);
    s1.wait_exit();
    s2.wait_exit();
    return same ? 0 : 1;
}
