// Speed of the pipeline through local stage servers against one process
// running the whole model (plain llama.cpp), both greedy: generation
// (one token per decode) and prompt ingestion.
//
//   bench_pipeline [--tokens 64] [--threads 4] [--servers 2] [--prompt-words 0]
//                  [--spin-us N] [--cores "2-5/6-9/10-13"] [--mlock] [--rounds 1]
//                  [--shape "<qor-make-model args>"]
//
// The default shape is a ~0.5B qwen2 model in f16 (generated once into
// /tmp/qor-bench). The layers are cut into servers + 1 equal windows: the
// head runs the first in the client, each server one of the others.
//
// --cores gives each process its own cores: the client (and the whole model,
// run before the pipeline and again after it) first, then each server in
// chain order, separated by '/'.
// --rounds R runs the pipeline R times, each between two runs of the whole
// model (R + 1 in all), the servers up all through; the figures sum every
// round. This machine's speed drifts by tens of per cent within a minute,
// and short turns taken in turn let the drift fall on both alike.
// Without it every process shares the cores the benchmark was started on.
// --spin-us sets how long idle compute threads poll between two decodes in
// every process, the whole model's included (default: the library's).
// --prompt-words N prefixes the prompt with N words, so that the time to the
// first token is mostly prompt ingestion; it is printed per prompt token
// against the whole model's, which takes the prompt in one decode.
// --mlock locks every window's weights in RAM (the servers' and the
// client's --mlock), and the whole model's file (llama.cpp's mmap+mlock
// load mode), so that a kernel reclaiming idle page cache reads neither
// back from disk.
#include "bench_support.h"
#include "pipeline.h"
#include "whole_model.h"

#include <atomic>
#include <memory>
#include <thread>

namespace {

std::string prompt_text(int words) {
    static const char * const kWords[] = {"the", "small", "dog", "ran", "over", "a", "green", "hill", "and",
                                          "saw", "bird", "sing", "in", "tree", "near", "river"};
    std::string text;
    for (int i = 0; i < words; ++i) {
        text += std::string(kWords[(i * 7 + i / 16) % 16]) + " ";
    }
    return text + "Once upon a time";
}

} // namespace

int main(int argc, char ** argv) {
    const int tokens = std::stoi(arg_value(argc, argv, "--tokens", "64"));
    const int threads = std::stoi(arg_value(argc, argv, "--threads", "4"));
    const int servers = std::stoi(arg_value(argc, argv, "--servers", "2"));
    const int words = std::stoi(arg_value(argc, argv, "--prompt-words", "0"));
    const int spin_us = std::stoi(arg_value(argc, argv, "--spin-us", "-1"));
    const bool mlock = arg_flag(argc, argv, "--mlock");
    const int rounds = std::stoi(arg_value(argc, argv, "--rounds", "1"));
    const std::vector<std::string> cores = split_text(arg_value(argc, argv, "--cores", ""), '/');
    const std::string shape = arg_value(argc, argv, "--shape",
                                        "--arch qwen2 --layers 24 --embd 896 --heads 14 --kv-heads 2 --ff 4864 "
                                        "--type f16");
    if (servers < 1 || rounds < 1 || (!cores.empty() && static_cast<int>(cores.size()) != servers + 1)) {
        std::fprintf(stderr, "--servers and --rounds must be >= 1 and --cores must name servers + 1 core lists\n");
        return 2;
    }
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
    std::vector<int> cut; // window k is [cut[k], cut[k+1])
    for (int k = 0; k <= servers + 1; ++k) {
        cut.push_back(layers * k / (servers + 1));
    }
    const std::string text = prompt_text(words);
    const int n_ctx = 2 * words + tokens + 256;

    const cpu_set_t all = current_cores();
    if (!cores.empty() && !use_cores(cores[0])) {
        return 2;
    }
    // The whole model runs before the pipeline and again after each round, on
    // the same cores: the ratios take the mean of all its runs, so that a
    // machine whose speed drifts during the run (here: by 10-40 % within a
    // minute) does not pass its drift off as the pipeline's.
    std::vector<WholeModel> wholes;
    wholes.push_back(whole_model(model, text, tokens, threads, spin_us, n_ctx, mlock));

    std::vector<std::unique_ptr<ServerProcess>> procs;
    // --timing: each server reports its compute, so that a round trip splits
    // into the window's compute and the rest (wire and wake-ups)
    std::vector<std::string> extra = {"--threads", std::to_string(threads), "--ctx", std::to_string(n_ctx),
                                      "--timing"};
    if (spin_us >= 0) {
        extra.insert(extra.end(), {"--spin-us", std::to_string(spin_us)});
    }
    if (mlock) {
        extra.push_back("--mlock");
    }
    PipelineOptions o;
    for (int k = 1; k <= servers; ++k) {
        if (!cores.empty() && !use_cores(cores[static_cast<std::size_t>(k)])) {
            return 2;
        }
        procs.emplace_back(new ServerProcess);
        if (!procs.back()->start_stage(model, cut[static_cast<std::size_t>(k)], cut[static_cast<std::size_t>(k + 1)],
                                       extra)) {
            std::fprintf(stderr, "server %d did not start\n", k);
            return 1;
        }
        o.stages.push_back({"127.0.0.1", static_cast<std::uint16_t>(procs.back()->port)});
    }
    if (!cores.empty()) {
        use_cores(cores[0]);
    } else {
        sched_setaffinity(0, sizeof all, &all);
    }
    o.model = model;
    o.head_to = cut[1];
    o.prompt = text;
    o.max_tokens = tokens;
    o.threads = threads;
    o.ctx = n_ctx;
    o.spin_us = spin_us;
    o.mlock = mlock;
    // Every position a server computes is a log line: their pipes are
    // drained all through the run (a long prompt's lines alone fill one), or
    // a full pipe stops the server.
    std::atomic<bool> running{true};
    std::vector<std::string> logs(procs.size());
    std::thread drain([&] {
        while (running) {
            for (std::size_t k = 0; k < procs.size(); ++k) {
                logs[k] += procs[k]->take_pending_output();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // summed over the rounds
    double generation_seconds = 0, prompt_seconds = 0, first_token_seconds = 0;
    std::size_t steps = 0;
    std::vector<double> gaps, step_seconds;
    PipelineResult result;
    std::vector<std::vector<std::int32_t>> texts; // each round's tokens
    for (int r = 0; r < rounds; ++r) {
        double start = 0, first = 0, last = 0;
        int seen = 0;
        std::string error;
        result = PipelineResult();
        start = now_seconds();
        const bool ok = run_pipeline(
            o,
            [&](std::int32_t, const std::string &) {
                const double t = now_seconds();
                if (seen++ == 0) {
                    first = t;
                } else {
                    gaps.push_back(t - last);
                }
                last = t;
            },
            &result, &error);
        if (!ok) {
            running = false;
            drain.join();
            std::fprintf(stderr, "pipeline failed: %s\n", error.c_str());
            return 1;
        }
        texts.push_back(result.tokens);
        generation_seconds += last - first;
        steps += static_cast<std::size_t>(seen - 1);
        prompt_seconds += result.prompt_seconds;
        first_token_seconds += first - start;
        step_seconds.resize(result.step_seconds.size(), 0.0);
        for (std::size_t k = 0; k < result.step_seconds.size(); ++k) {
            step_seconds[k] += result.step_seconds[k];
        }
        if (r + 1 < rounds) {
            wholes.push_back(whole_model(model, text, tokens, threads, spin_us, n_ctx, mlock));
        }
    }
    running = false;
    drain.join();
    for (std::size_t k = 0; k < procs.size(); ++k) {
        logs[k] += procs[k]->take_pending_output();
    }
    for (auto & p : procs) {
        p->send_signal(SIGTERM);
    }
    for (auto & p : procs) {
        p->wait_exit();
    }
    if (!cores.empty()) {
        use_cores(cores[0]);
    } else {
        sched_setaffinity(0, sizeof all, &all);
    }
    wholes.push_back(whole_model(model, text, tokens, threads, spin_us, n_ctx, mlock));
    WholeModel whole = wholes.front();
    whole.seconds_per_token = whole.median_token_seconds = whole.prompt_seconds = 0;
    for (const WholeModel & w : wholes) {
        whole.seconds_per_token += w.seconds_per_token / static_cast<double>(wholes.size());
        whole.median_token_seconds += w.median_token_seconds / static_cast<double>(wholes.size());
        whole.prompt_seconds += w.prompt_seconds / static_cast<double>(wholes.size());
    }
    const double piped = generation_seconds / static_cast<double>(steps);
    bool same = true;
    for (const std::vector<std::int32_t> & t : texts) {
        same = same && t.size() <= whole.tokens.size() && std::equal(t.begin(), t.end(), whole.tokens.begin());
    }
    const std::size_t n_prompt = whole.prompt_tokens;
    std::printf("model %s (%d layers), %d servers, windows", model.c_str(), layers, servers);
    for (int k = 0; k <= servers; ++k) {
        std::printf(" [%d,%d)", cut[static_cast<std::size_t>(k)], cut[static_cast<std::size_t>(k + 1)]);
    }
    std::printf(", %d threads each, spin %s%s, %s (%s)\n", threads,
                spin_us < 0 ? "default" : (std::to_string(spin_us) + " us").c_str(), mlock ? ", weights locked" : "",
                cores.empty() ? "shared cores" : ("cores " + arg_value(argc, argv, "--cores", "")).c_str(),
                machine_load().c_str());
    std::printf("  whole model, one process  %7.2f tokens/s (", 1.0 / whole.seconds_per_token);
    for (std::size_t i = 0; i < wholes.size(); ++i) {
        std::printf("%s%.2f", i == 0 ? "" : " / ", 1.0 / wholes[i].seconds_per_token);
    }
    std::printf(" before, between and after %d round%s)\n", rounds, rounds == 1 ? "" : "s");
    std::printf("  pipeline                  %7.2f tokens/s\n", 1.0 / piped);
    std::printf("  pipeline / whole          %7.3f (goal >= 0.97)\n", whole.seconds_per_token / piped);
    if (!step_seconds.empty() && steps > 0) {
        const double n_steps = static_cast<double>(steps);
        std::printf("  per token: head compute %.3f ms", step_seconds[0] / n_steps * 1e3);
        for (std::size_t k = 1; k < step_seconds.size(); ++k) {
            std::printf(", server %zu round trip %.3f ms", k, step_seconds[k] / n_steps * 1e3);
        }
        std::printf("\n");
        // the generated tokens' FEEDs are each server's last single positions
        std::printf("  per token: servers' compute");
        double beyond = 0;
        for (std::size_t k = 1; k < step_seconds.size() && k <= logs.size(); ++k) {
            const std::vector<StageComputeTime> times = stage_compute_times(logs[k - 1]);
            double sum = 0;
            std::size_t used = 0;
            for (auto t = times.rbegin(); t != times.rend() && used < steps; ++t) {
                if (t->positions == 1) {
                    sum += t->seconds;
                    ++used;
                }
            }
            const double compute = used > 0 ? sum / static_cast<double>(used) : 0;
            beyond += step_seconds[k] / n_steps - compute;
            std::printf("%s %.3f ms", k == 1 ? "" : ",", compute * 1e3);
        }
        std::printf("; wire and wake-ups %.3f ms a token over %zu hops\n", beyond * 1e3,
                    step_seconds.size() - 1);
    }
    std::printf("  median token: whole %.3f ms, pipeline %.3f ms, ratio %.3f\n", whole.median_token_seconds * 1e3,
                median(gaps) * 1e3, whole.median_token_seconds / median(gaps));
    // the pipeline's prompt from its first decode (after the model's hash,
    // the head's load and the greetings) to the token after it
    const double prompt = prompt_seconds / rounds;
    std::printf("  prompt of %zu tokens: whole model %.1f ms (%.0f tokens/s), pipeline %.1f ms (%.0f tokens/s; "
                "first token %.1f ms after the start), ratio %.3f (goal >= 0.8)\n",
                n_prompt, whole.prompt_seconds * 1e3, n_prompt / whole.prompt_seconds, prompt * 1e3,
                n_prompt / prompt, first_token_seconds / rounds * 1e3, whole.prompt_seconds / prompt);
    std::printf("  pipeline prompt token / generated token %.3f (goal <= 0.25)\n", prompt / n_prompt / piped);
    std::printf("  tokens %s (%zu generated)\n", same ? "identical" : "DIFFER", result.tokens.size());
    return same ? 0 : 1;
}
