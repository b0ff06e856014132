// bench_chat_depth: chat decode after a long prompt, the figure to hold
// against llama-bench's tg at the same depth (vs-llama-bench.sh).
//
//   bench_chat_depth --model M.gguf [--threads 4] [--depth 4096] [--decode 32] [--reps 3] [--greedy 0|1]
//
// chat:    qor_chat_send with a user text of about --depth tokens; the
//          tokens generated after the first piece per second (wall clock and
//          CPU time of the process), with the session's own sampling (the
//          library's defaults, or greedy with --greedy 1).
// plain:   llama.cpp alone in this process: a context made with the default
//          parameters, the same prompt decoded, then --decode single-token
//          decodes with no sampling (what llama-bench's tg times).
// in turn: the two token by token in turn in one reply (a plain decode in
//          each of the chat's piece callbacks), by CPU time: the ratio
//          chat / plain that the machine's other load does not move.
// sample:  the time of one draw of the session's sampler chain over the
//          whole vocabulary, the part of a chat token that a tg lacks.

#include "bench_common.h"
#include "chat/chat_impl.h"
#include "common/sampler_chain.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <utility>
#include <vector>

namespace {

using bench_clock = std::chrono::steady_clock;

struct options {
    std::string model;
    int threads = 4, depth = 4096, decode = 32, reps = 3, greedy = 0;
};

[[noreturn]] void die(const char * what, const char * err) {
    std::fprintf(stderr, "bench_chat_depth: %s: %s\n", what, err);
    std::exit(1);
}

// Words that tokenize to about one token each, n of them.
std::string long_text(int n) {
    static const char * const words[] = { "the", "sea", "light", "keeper", "night", "storm", "ship", "rock",
                                          "wave", "lamp", "tower", "wind", "boat", "shore", "fog", "bell" };
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += words[(i * 7 + i / 16) % 16];
        s += (i % 12 == 11) ? ".\n" : " ";
    }
    return s;
}

struct speed_run {
    int limit = 0, pieces = 0;
    bench_clock::time_point t_first;
    double cpu_first = 0.0;
};

int32_t count_pieces(void * user_data, const char *, int32_t) {
    speed_run * run = (speed_run *) user_data;
    if (run->pieces++ == 0) {
        run->t_first   = bench_clock::now();
        run->cpu_first = cpu_seconds();
    }
    return run->pieces > run->limit ? 1 : 0;
}

struct rate { double wall, cpu; int depth; };

// One reply after the long text: generated tokens per second from the first piece.
rate chat_rate(qor_chat chat, const std::string & text, int decode) {
    qor_chat_reset(chat);
    speed_run run;
    run.limit = decode;
    llama_perf_context_reset(chat->ctx);
    char err[256] = "";
    if (qor_chat_send(chat, text.c_str(), count_pieces, &run, err, sizeof err) < 0) die("send", err);
    const double wall = seconds_since(run.t_first), cpu = cpu_seconds() - run.cpu_first;
    // the single-token decodes, all of them after the first piece
    const llama_perf_context_data perf = llama_perf_context(chat->ctx);
    return { perf.n_eval / wall, perf.n_eval / cpu, perf.n_p_eval };
}

// llama.cpp alone: the same prompt, then single-token decodes without sampling.
rate plain_rate(llama_model * model, const std::vector<llama_token> & prompt, int n_ctx, int threads, int decode) {
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = (uint32_t) n_ctx;
    cp.n_threads = threads;
    cp.n_threads_batch = threads;
    llama_context * ctx = llama_init_from_model(model, cp);
    if (ctx == nullptr) die("plain", "context");
    std::vector<llama_token> p = prompt;
    const int n_batch = (int) llama_n_batch(ctx);
    for (size_t first = 0; first < p.size(); first += n_batch) {
        const int n = (int) std::min(p.size() - first, (size_t) n_batch);
        if (llama_decode(ctx, llama_batch_get_one(p.data() + first, n)) != 0) die("plain", "prompt decode");
    }
    llama_token token = p.back();
    const auto t0 = bench_clock::now();
    const double c0 = cpu_seconds();
    for (int i = 0; i < decode; ++i) {
        if (llama_decode(ctx, llama_batch_get_one(&token, 1)) != 0) die("plain", "decode");
        llama_synchronize(ctx);
    }
    const rate r = { decode / seconds_since(t0), decode / (cpu_seconds() - c0), (int) prompt.size() };
    llama_free(ctx);
    return r;
}

// The two token by token in turn: a plain context prefilled with the same
// prompt decodes one token (as above) inside each of the chat's piece
// callbacks, so that whatever else the machine does weighs on both alike.
// The chat's tokens are its single-token decodes (a piece may carry more
// than one token), its CPU time the reply's less the plain decodes'.
struct turn_run {
    speed_run run;
    llama_context * plain = nullptr;
    llama_token token = 0;
    double plain_cpu = 0.0;
    int plain_n = 0;
};

int32_t piece_then_plain(void * user_data, const char * piece, int32_t len) {
    turn_run * t = (turn_run *) user_data;
    const int32_t answer = count_pieces(&t->run, piece, len);
    const double c0 = cpu_seconds();
    if (llama_decode(t->plain, llama_batch_get_one(&t->token, 1)) != 0) die("plain", "decode");
    llama_synchronize(t->plain);
    t->plain_cpu += cpu_seconds() - c0;
    t->plain_n += 1;
    return answer;
}

// chat and plain tokens per CPU second, measured in turn
std::pair<double, double> turn_rates(qor_chat chat, const std::string & text, const std::vector<llama_token> & prompt,
                                     int n_ctx, int threads, int decode) {
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = (uint32_t) n_ctx;
    cp.n_threads = threads;
    cp.n_threads_batch = threads;
    turn_run t;
    t.plain = llama_init_from_model(chat->model, cp);
    if (t.plain == nullptr) die("plain", "context");
    std::vector<llama_token> p = prompt;
    const int n_batch = (int) llama_n_batch(t.plain);
    for (size_t first = 0; first < p.size(); first += n_batch) {
        const int n = (int) std::min(p.size() - first, (size_t) n_batch);
        if (llama_decode(t.plain, llama_batch_get_one(p.data() + first, n)) != 0) die("plain", "prompt decode");
    }
    t.token = p.back();
    qor_chat_reset(chat);
    t.run.limit = decode;
    llama_perf_context_reset(chat->ctx);
    char err[256] = "";
    if (qor_chat_send(chat, text.c_str(), piece_then_plain, &t, err, sizeof err) < 0) die("send", err);
    const double chat_cpu = cpu_seconds() - t.run.cpu_first - t.plain_cpu;
    const llama_perf_context_data perf = llama_perf_context(chat->ctx);
    llama_free(t.plain);
    return { perf.n_eval / chat_cpu, t.plain_n / t.plain_cpu };
}

// One draw of a sampler chain over the context's last logits, in ms (median of 15 rounds of 20).
double draw_ms(llama_sampler * chain, llama_context * ctx) {
    std::vector<double> rounds;
    for (int r = 0; r < 15; ++r) {
        const auto t0 = bench_clock::now();
        for (int i = 0; i < 20; ++i) llama_sampler_sample(chain, ctx, -1);
        rounds.push_back(seconds_since(t0) * 1e3 / 20);
    }
    return median(rounds);
}

} // namespace

int main(int argc, char ** argv) {
    options o;
    if (!parse_bench_flags("bench_chat_depth", argc, argv, &o.model,
                           { { "--threads", &o.threads }, { "--depth", &o.depth }, { "--decode", &o.decode },
                             { "--reps", &o.reps }, { "--greedy", &o.greedy } })) {
        return 2;
    }
    if (o.model.empty() || o.reps < 1 || o.decode < 1) {
        std::fprintf(stderr, "bench_chat_depth: --model is required\n");
        return 2;
    }
    qor_set_log_callback([](void *, int32_t, const char *) -> int32_t { return 0; }, nullptr);

    const int n_ctx = o.depth + o.decode + 256;
    qor_chat_sampling greedy = {};
    greedy.penalty_repeat = 1.0f;
    char err[256] = "";
    qor_chat chat = o.greedy ? qor_chat_create_with_sampling(o.model.c_str(), n_ctx, o.threads, &greedy, err, sizeof err)
                             : qor_chat_create(o.model.c_str(), n_ctx, o.threads, err, sizeof err);
    if (chat == nullptr) die("create", err);

    // the user text is sized so that the whole prompt is about --depth tokens
    std::string text;
    std::vector<llama_token> tokens;
    int words = std::max(o.depth, 1);
    for (int round = 0; round < 3; ++round) {
        text = long_text(words);
        std::vector<chat_msg> msgs = chat->history;
        msgs.push_back({ "user", text });
        std::string prompt;
        render_prompt(chat, msgs, prompt);
        tokens.assign(prompt.size() + 8, 0);
        tokens.resize(llama_tokenize(chat->vocab, prompt.c_str(), (int32_t) prompt.size(), tokens.data(),
                                     (int32_t) tokens.size(), true, true));
        words = std::max(1, (int) ((double) words * o.depth / (double) tokens.size()));
    }

    std::vector<double> chat_wall, chat_cpu, plain_wall, plain_cpu, turn_chat, turn_plain, turn_ratio;
    int depth = 0;
    for (int r = 0; r < o.reps; ++r) { // the two in turn, so that a change of load hits both
        const rate c = chat_rate(chat, text, o.decode);
        const rate p = plain_rate(chat->model, tokens, n_ctx, o.threads, o.decode);
        chat_wall.push_back(c.wall);  chat_cpu.push_back(c.cpu);
        plain_wall.push_back(p.wall); plain_cpu.push_back(p.cpu);
        depth = c.depth;
        const std::pair<double, double> t = turn_rates(chat, text, tokens, n_ctx, o.threads, o.decode);
        turn_chat.push_back(t.first);
        turn_plain.push_back(t.second);
        turn_ratio.push_back(t.first / t.second);
    }

    // the session's sampler chain over the logits it holds now, and its stages alone
    const double sample_ms = draw_ms(chat->sampler, chat->ctx);
    struct stage { const char * name; qor_chat_sampling s; };
    const stage stages[] = {
        { "greedy alone", { 0.0f, 0.0f, 0, 0.0f, 1.0f } },
        { "penalties, greedy", { 0.0f, 0.0f, 0, 0.0f, 1.05f } },
        { "top-k 20, greedy", { 0.0f, 0.0f, 20, 0.0f, 1.0f } },
    };

    std::printf("depth %d, %d tokens, threads %d, %s sampling, median of %d\n", depth, o.decode, o.threads,
                o.greedy ? "greedy" : "default", o.reps);
    std::printf("chat   decode: %.2f tok/s, %.2f tok/cpu-s\n", median(chat_wall), median(chat_cpu));
    std::printf("plain  decode: %.2f tok/s, %.2f tok/cpu-s\n", median(plain_wall), median(plain_cpu));
    std::printf("in turn: chat %.2f, plain %.2f tok/cpu-s, ratio %.3f (median of the reps' ratios)\n",
                median(turn_chat), median(turn_plain), median(turn_ratio));
    std::printf("sample: %.3f ms per draw over %d tokens\n", sample_ms, llama_vocab_n_tokens(chat->vocab));
    for (const stage & st : stages) {
        llama_sampler * chain = make_sampler_chain(&st.s, llama_vocab_n_tokens(chat->vocab));
        std::printf("  %-18s %.3f ms per draw\n", st.name, draw_ms(chain, chat->ctx));
        llama_sampler_free(chain);
    }
    qor_chat_destroy(chat);
    return 0;
}
