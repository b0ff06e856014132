// Stage-window benchmark: per-token decode time and resident memory of
// windows against the whole model.
//
//   bench_stage --model M.gguf [--steps N] [--prompt-len N] [--threads N]
//
// Prints three ratios, each measured side by side in one run:
//   compute:  (head [0, n/2) + tail [n/2, n)) per token / whole-model stage per token
//   memory:   resident memory of a half-layer stage / a whole-model stage, after
//             load and after the prompt, each in a child process of its own
//   overhead: whole-model stage per token / plain llama.cpp context per token
// The three per-token timings are taken in turn at every step, so that load
// on the machine falls on all of them alike; medians are reported.

#include "qor_trainer.h"
#include "backend/backend_modules.h"
#include "bench_common.h"
#include "reference.h"
#include "embedding_rows.h"

#include "llama.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct options {
    std::string model;
    int steps      = 48;
    int prompt_len = 128;
    int threads    = 4;
};

double now_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

long rss_mib() {
    FILE * f = fopen("/proc/self/status", "r");
    char line[256];
    long kib = -1;
    while (f && fgets(line, sizeof line, f)) {
        if (strncmp(line, "VmRSS:", 6) == 0) kib = atol(line + 6);
    }
    if (f) fclose(f);
    return kib / 1024;
}

[[noreturn]] void die(const char * what, const char * err) {
    fprintf(stderr, "bench_stage: %s: %s\n", what, err);
    exit(1);
}

std::vector<int32_t> prompt_tokens(int n, int n_vocab) {
    std::vector<int32_t> t(n);
    for (int i = 0; i < n; ++i) t[i] = 1000 + (i * 7919) % (n_vocab - 1000);
    return t;
}

const qor_chat_sampling greedy = {0, 0, 0, 0, 0};

// A plain llama.cpp context decoding tokens the ordinary way (the tests'
// reference, in the stages' weight layout), stepped by hand so that its
// steps take turns with the stages'.
struct plain_context {
    ReferenceModel ref;
    explicit plain_context(const options & o) : ref(o.model, params(o)) {
        if (!ref.ok()) die("plain context", "load failed");
    }
    static ReferenceParams params(const options & o) {
        ReferenceParams p;
        p.n_ctx = 4096;
        p.n_seq_max = 4;
        p.kv_unified = true;
        p.n_threads = o.threads;
        return p;
    }
    // Feeds the tokens at pos and returns the greedy pick.
    int32_t feed(const std::vector<int32_t> & toks, int pos) {
        if (!ref.decode(toks, pos)) die("plain context", "decode failed");
        return ref.argmax();
    }
};

qor_stage make_stage(const options & o, int from, int to) {
    char err[512];
    qor_stage st = qor_stage_create(o.model.c_str(), from, to, 4096, 4, o.threads, err, sizeof err);
    if (!st) die("stage", err);
    return st;
}

int32_t sample(qor_stage tail) {
    char err[256];
    int32_t tok = -1;
    if (qor_stage_sample(tail, 0, &greedy, &tok, err, sizeof err)) die("sample", err);
    return tok;
}

void run_timing(const options & o) {
    char err[512];
    plain_context plain(o);
    qor_stage whole = make_stage(o, 0, -1);
    const int n_layer = qor_stage_n_layer(whole), n_embd = qor_stage_n_embd(whole);
    qor_stage head = make_stage(o, 0, n_layer / 2);
    qor_stage tail = make_stage(o, n_layer / 2, -1);
    embedding_reader embd(o.model);
    embd.set_width(n_embd);

    const std::vector<int32_t> prompt = prompt_tokens(o.prompt_len, qor_stage_n_vocab(whole));
    std::vector<float> h(prompt.size() * n_embd);
    int32_t next_plain = plain.feed(prompt, 0);
    const std::vector<float> pe = embd.rows(prompt);
    if (qor_stage_feed_hidden(whole, 0, pe.data(), o.prompt_len, 0, nullptr, err, sizeof err)) die("whole", err);
    if (qor_stage_feed_tokens(head, 0, prompt.data(), o.prompt_len, 0, h.data(), err, sizeof err)) die("head", err);
    if (qor_stage_feed_hidden(tail, 0, h.data(), o.prompt_len, 0, nullptr, err, sizeof err)) die("tail", err);
    int32_t next_whole = sample(whole), next_split = sample(tail);

    std::vector<double> t_plain, t_whole, t_split;
    std::vector<float> one(n_embd);
    for (int s = 0; s < o.steps; ++s) {
        const int pos = o.prompt_len + s;
        double t0 = now_ms();
        next_plain = plain.feed({next_plain}, pos);
        t_plain.push_back(now_ms() - t0);

        const std::vector<float> e = embd.rows({next_whole}); // not timed: a pipeline receives it
        t0 = now_ms();
        if (qor_stage_feed_hidden(whole, 0, e.data(), 1, pos, nullptr, err, sizeof err)) die("whole", err);
        next_whole = sample(whole);
        t_whole.push_back(now_ms() - t0);

        t0 = now_ms();
        if (qor_stage_feed_tokens(head, 0, &next_split, 1, pos, one.data(), err, sizeof err)) die("head", err);
        if (qor_stage_feed_hidden(tail, 0, one.data(), 1, pos, nullptr, err, sizeof err)) die("tail", err);
        next_split = sample(tail);
        t_split.push_back(now_ms() - t0);
    }
    const double mp = median(t_plain), mw = median(t_whole), ms = median(t_split);
    printf("per-token decode after a %d-token prompt, %d steps, %d threads (medians)\n", o.prompt_len, o.steps, o.threads);
    printf("  plain llama.cpp context        %8.3f ms\n", mp);
    printf("  whole-model stage [0, %d)      %8.3f ms\n", n_layer, mw);
    printf("  head [0, %d) + tail [%d, %d)    %8.3f ms\n", n_layer / 2, n_layer / 2, n_layer, ms);
    printf("compute:  split / whole stage  = %.3f (goal <= 1.05); split / plain = %.3f\n", ms / mw, ms / mp);
    printf("overhead: whole stage / plain  = %.3f (goal <= 1.02)\n", mw / mp);
    printf("greedy tokens agree: %s\n", next_plain == next_whole && next_whole == next_split ? "yes" : "NO");
    qor_stage_destroy(head); qor_stage_destroy(tail); qor_stage_destroy(whole);
}

// In a child process: resident memory of one stage after load and after the prompt.
// How a child loads its window: through the stage engine, or through the
// dependency's own load with the weight repacking on, prefetching or not.
enum class load_kind { stage, repack_prefetch, repack_no_prefetch };

void run_memory_child(const options & o, int from, int to, load_kind kind) {
    char err[512];
    long after_load = 0, after_prompt = 0;
    if (kind != load_kind::stage) {
        load_backends();
        llama_model_params mp = llama_model_default_params();
        mp.n_gpu_layers = 0;
        mp.no_prefetch  = kind == load_kind::repack_no_prefetch;
        llama_model * model = llama_model_load_from_file(o.model.c_str(), mp);
        llama_context_params cp = llama_context_default_params();
        cp.n_ctx = 4096; cp.n_threads = cp.n_threads_batch = o.threads;
        cp.stage_layer_from = from; cp.stage_layer_to = to; cp.embeddings = true;
        llama_context * ctx = model ? llama_init_from_model(model, cp) : nullptr;
        if (!ctx) die("memory", "plain windowed context failed");
        after_load = rss_mib();
        const std::vector<int32_t> prompt = prompt_tokens(o.prompt_len, llama_vocab_n_tokens(llama_model_get_vocab(model)));
        llama_batch b = llama_batch_get_one(const_cast<int32_t *>(prompt.data()), (int) prompt.size());
        if (llama_decode(ctx, b) != 0) die("memory", "decode failed");
        after_prompt = rss_mib();
    } else {
        qor_stage st = make_stage(o, from, to);
        after_load = rss_mib();
        const std::vector<int32_t> prompt = prompt_tokens(o.prompt_len, qor_stage_n_vocab(st));
        std::vector<float> h(prompt.size() * qor_stage_n_embd(st));
        if (qor_stage_feed_tokens(st, 0, prompt.data(), o.prompt_len, 0, h.data(), err, sizeof err) != 0) {
            // the whole-model stage is a tail: it takes hidden states
            embedding_reader embd(o.model);
            embd.set_width(qor_stage_n_embd(st));
            const std::vector<float> pe = embd.rows(prompt);
            if (qor_stage_feed_hidden(st, 0, pe.data(), o.prompt_len, 0, nullptr, err, sizeof err)) die("memory", err);
        }
        after_prompt = rss_mib();
    }
    printf("%ld %ld\n", after_load, after_prompt);
    fflush(stdout);
    _exit(0);
}

bool memory_of(const options & o, int from, int to, load_kind kind, long & load, long & prompt) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        run_memory_child(o, from, to, kind);
    }
    close(fds[1]);
    char buf[128] = {0};
    const ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return n > 0 && sscanf(buf, "%ld %ld", &load, &prompt) == 2;
}

void run_memory(const options & o) {
    char err[512];
    qor_stage probe = make_stage(o, 0, -1);
    const int n_layer = qor_stage_n_layer(probe);
    qor_stage_destroy(probe);
    // drop what this process mapped, so each child counts its own pages
    long hl, hp, wl, wp, xl, xp, yl, yp;
    if (!memory_of(o, 0, n_layer / 2, load_kind::stage, hl, hp) || !memory_of(o, 0, -1, load_kind::stage, wl, wp) ||
        !memory_of(o, 0, n_layer / 2, load_kind::repack_prefetch, xl, xp) ||
        !memory_of(o, 0, n_layer / 2, load_kind::repack_no_prefetch, yl, yp)) {
        die("memory", "a child process failed");
    }
    (void) err;
    printf("resident memory (MiB)                                 after load   after %d positions\n", o.prompt_len);
    printf("  stage [0, %2d)                                         %8ld   %8ld\n", n_layer / 2, hl, hp);
    printf("  stage [0, %2d) (whole model)                           %8ld   %8ld\n", n_layer, wl, wp);
    printf("  window [0, %2d), repacking on, prefetch (the default)  %8ld   %8ld\n", n_layer / 2, xl, xp);
    printf("  window [0, %2d), repacking on, no prefetch             %8ld   %8ld\n", n_layer / 2, yl, yp);
    printf("memory:   half / whole = %.3f after load, %.3f after the prompt (goal <= 0.6)\n",
           (double) hl / wl, (double) hp / wp);
}

bool parse(int argc, char ** argv, options & o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const char * v = argv[i + 1];
        if (a == "--model") o.model = v;
        else if (a == "--steps") o.steps = atoi(v);
        else if (a == "--prompt-len") o.prompt_len = atoi(v);
        else if (a == "--threads") o.threads = atoi(v);
        else return false;
    }
    return !o.model.empty() && o.steps > 0 && o.prompt_len > 0 && o.threads > 0;
}

} // namespace

int main(int argc, char ** argv) {
    options o;
    if (argc % 2 == 0 || !parse(argc, argv, o)) {
        fprintf(stderr, "usage: %s --model M.gguf [--steps N] [--prompt-len N] [--threads N]\n", argv[0]);
        return 2;
    }
    llama_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
    run_memory(o);
    run_timing(o);
    return 0;
}
