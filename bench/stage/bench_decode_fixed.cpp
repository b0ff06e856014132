// The fixed cost of one decode of a stage window: what a decode costs
// beyond its layers, which a pipeline pays once per window per token.
//
//   bench_decode_fixed --model M.gguf [--rounds N] [--threads N] [--ctx N] [--solo 1]
//
// Windows of 1, 2, 4 and more layers at the head, in the middle and at the
// tail each decode one position (after a 64-position prompt; the position is
// removed again, so every decode sees the same cache), the windows taking
// turns round by round so that load on the machine falls on all alike. Per
// place, a least-squares line time = fixed + per_layer x layers is fitted
// through the medians. The 1-layer middle window is also timed with one
// thread. With --solo 1 each window decodes its rounds back to back instead
// (no other window's pool between two of its decodes). Every window computes
// on a pool of its own on the same cores, as stages sharing a machine do, so
// the fixed part holds what the idle pools' polling workers take from the
// pool that computes; a tail's holds its output matrix too.
//
// Then the whole model against itself split into 2, 3, 4 and n equal
// windows in this one process (no sockets): greedy tokens, one step of each
// in turn, the whole model fed the embedding rows of its token (untimed, as
// a pipeline receives them). Prints each split's tokens/s over the whole
// model's, from the medians.

#include "qor_trainer.h"
#include "bench_common.h"
#include "embedding_rows.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct options {
    std::string model;
    int rounds  = 400;
    int threads = 4;
    int ctx     = 8192; // the servers' default
    bool solo   = false;
};

constexpr int kPrompt = 64;

[[noreturn]] void die(const char * what, const char * err) {
    fprintf(stderr, "bench_decode_fixed: %s: %s\n", what, err);
    exit(1);
}

double now_us() {
    using namespace std::chrono;
    return duration<double, std::micro>(steady_clock::now().time_since_epoch()).count();
}

struct window {
    const char * place;
    int from, to, threads;
    qor_stage st = nullptr;
    std::vector<double> times;
};

// A head takes token ids; every other window, the whole model too, hidden states.
bool takes_tokens(const window & w) { return w.from == 0 && !qor_stage_is_tail(w.st); }

// One position's decode, timed; the position is removed afterwards (untimed).
void decode_once(window & w, const std::vector<float> & hidden, std::vector<float> & out) {
    char err[512];
    const int32_t tok = 1234;
    const double t0 = now_us();
    const int rc = takes_tokens(w) ? qor_stage_feed_tokens(w.st, 0, &tok, 1, kPrompt, out.data(), err, sizeof err)
                               : qor_stage_feed_hidden(w.st, 0, hidden.data(), 1, kPrompt, out.data(), err, sizeof err);
    w.times.push_back(now_us() - t0);
    if (rc != 0) die("decode", err);
    qor_stage_seq_rm(w.st, 0, kPrompt, -1);
}

void prompt(window & w, int n_embd) {
    char err[512];
    std::vector<int32_t> toks(kPrompt);
    for (int i = 0; i < kPrompt; ++i) toks[i] = 1000 + i * 37;
    std::vector<float> h((size_t) kPrompt * n_embd), out((size_t) kPrompt * n_embd);
    for (size_t i = 0; i < h.size(); ++i) h[i] = 0.05f * (float) ((i * 2654435761u) % 2001) / 1000.0f - 0.05f;
    const int rc = takes_tokens(w) ? qor_stage_feed_tokens(w.st, 0, toks.data(), kPrompt, 0, out.data(), err, sizeof err)
                               : qor_stage_feed_hidden(w.st, 0, h.data(), kPrompt, 0, out.data(), err, sizeof err);
    if (rc != 0) die("prompt", err);
}

// Least squares through (layers, median): returns {fixed, per_layer}.
std::pair<double, double> fit(const std::vector<std::pair<int, double>> & pts) {
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto & p : pts) { sx += p.first; sy += p.second; sxx += (double) p.first * p.first; sxy += p.first * p.second; }
    const double n = (double) pts.size(), b = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    return {(sy - b * sx) / n, b};
}

bool parse(int argc, char ** argv, options & o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const char * v = argv[i + 1];
        if (a == "--model") o.model = v;
        else if (a == "--rounds") o.rounds = atoi(v);
        else if (a == "--threads") o.threads = atoi(v);
        else if (a == "--ctx") o.ctx = atoi(v);
        else if (a == "--solo") o.solo = atoi(v) != 0;
        else return false;
    }
    return !o.model.empty() && o.rounds > 0 && o.threads > 0 && o.ctx > kPrompt;
}

const qor_chat_sampling greedy = {0, 0, 0, 0, 0};

// The model in k windows of (about) equal layers; k = 1 is the whole model.
struct chain {
    int k;
    std::vector<qor_stage> ws;
    std::vector<double> times;
    int32_t next = -1;
};

void make_chain(chain & c, const options & o, int n) {
    char err[512];
    for (int i = 0; i < c.k; ++i) {
        qor_stage st = qor_stage_create(o.model.c_str(), n * i / c.k, i + 1 == c.k ? -1 : n * (i + 1) / c.k, o.ctx, 1,
                                        o.threads, err, sizeof err);
        if (!st) die("chain", err);
        c.ws.push_back(st);
    }
}

// Feeds tokens (or, to the whole model, their embedding rows) at pos through
// the chain and picks the next token.
int32_t chain_step(chain & c, embedding_reader & embd, const std::vector<int32_t> & toks, int pos, int n_embd) {
    char err[512];
    const int n = (int) toks.size();
    std::vector<float> a((size_t) n * n_embd), b((size_t) n * n_embd);
    if (c.k == 1) a = embd.rows(toks);
    const double t0 = now_us();
    for (int i = 0; i < c.k; ++i) {
        const bool last = i + 1 == c.k;
        const int rc = i == 0 && c.k > 1 ? qor_stage_feed_tokens(c.ws[i], 0, toks.data(), n, pos, a.data(), err, sizeof err)
                                         : qor_stage_feed_hidden(c.ws[i], 0, a.data(), n, pos, last ? nullptr : b.data(),
                                                                 err, sizeof err);
        if (rc != 0) die("chain", err);
        if (i > 0) std::swap(a, b);
    }
    int32_t tok = -1;
    if (qor_stage_sample(c.ws.back(), 0, &greedy, &tok, err, sizeof err)) die("sample", err);
    c.times.push_back(now_us() - t0);
    return tok;
}

void run_chains(const options & o, int n, int n_embd) {
    embedding_reader embd(o.model);
    embd.set_width(n_embd);
    std::vector<chain> cs;
    for (int k : {1, 2, 3, 4, n}) {
        if (k <= n && (cs.empty() || cs.back().k != k)) cs.push_back({k, {}, {}, -1});
    }
    std::vector<int32_t> prompt(kPrompt);
    for (int i = 0; i < kPrompt; ++i) prompt[i] = 1000 + i * 37;
    for (chain & c : cs) {
        make_chain(c, o, n);
        c.next = chain_step(c, embd, prompt, 0, n_embd);
        c.times.clear();
    }
    const int steps = std::min(o.rounds, o.ctx - kPrompt - 1);
    bool agree = true;
    for (int s = 0; s < steps; ++s) {
        for (chain & c : cs) c.next = chain_step(c, embd, {c.next}, kPrompt + s, n_embd);
        for (chain & c : cs) agree = agree && c.next == cs[0].next;
    }
    const double whole = median(cs[0].times);
    printf("greedy steps after a %d-token prompt, %d steps, one chain after the other (medians)\n", kPrompt, steps);
    for (chain & c : cs) {
        const double m = median(c.times);
        printf("  %d window%s %9.1f us a token   whole / this = %.3f\n", c.k, c.k == 1 ? " " : "s", m, whole / m);
        for (qor_stage st : c.ws) qor_stage_destroy(st);
    }
    printf("greedy tokens agree: %s\n", agree ? "yes" : "NO");
}

} // namespace

int main(int argc, char ** argv) {
    options o;
    if (argc % 2 == 0 || !parse(argc, argv, o)) {
        fprintf(stderr, "usage: %s --model M.gguf [--rounds N] [--threads N] [--ctx N] [--solo 1]\n", argv[0]);
        return 2;
    }
    char err[512];
    qor_stage probe = qor_stage_create(o.model.c_str(), 0, -1, o.ctx, 1, 1, err, sizeof err);
    if (!probe) die("model", err);
    const int n = qor_stage_n_layer(probe), n_embd = qor_stage_n_embd(probe);
    qor_stage_destroy(probe);
    if (n < 4) die("model", "needs at least 4 layers");

    // head [0, k), middle [m, m + k), tail [n - k, n), for k = 1, 2, 4, ... (the
    // whole model counts as a tail)
    std::vector<window> ws;
    for (int k = 1; k <= n; k *= 2) {
        if (k < n) ws.push_back({"head", 0, k, o.threads, nullptr, {}});
        if (k <= n - 2) ws.push_back({"middle", (n - k) / 2, (n - k) / 2 + k, o.threads, nullptr, {}});
        ws.push_back({"tail", n - k, n, o.threads, nullptr, {}});
    }
    ws.push_back({"middle", (n - 1) / 2, (n - 1) / 2 + 1, 1, nullptr, {}});
    for (window & w : ws) {
        w.st = qor_stage_create(o.model.c_str(), w.from, w.to, o.ctx, 1, w.threads, err, sizeof err);
        if (!w.st) die("stage", err);
        prompt(w, n_embd);
    }

    std::vector<float> hidden(n_embd), out(n_embd);
    for (int i = 0; i < n_embd; ++i) hidden[i] = 0.01f * (float) ((i * 37) % 19 - 9);
    const int warm = 20;
    if (o.solo) {
        for (window & w : ws) {
            for (int r = 0; r < warm + o.rounds; ++r) decode_once(w, hidden, out);
            w.times.erase(w.times.begin(), w.times.begin() + warm);
        }
    } else {
        for (int r = 0; r < warm + o.rounds; ++r)
            for (window & w : ws) decode_once(w, hidden, out);
        for (window & w : ws) w.times.erase(w.times.begin(), w.times.begin() + warm);
    }

    printf("one-position decodes, %d rounds (%s), ctx %d, %d layers x %d (medians, us)\n", o.rounds,
           o.solo ? "each window alone" : "windows in turn", o.ctx, n, n_embd);
    for (const char * place : {"head", "middle", "tail"}) {
        std::vector<std::pair<int, double>> pts;
        for (window & w : ws) {
            if (std::string(w.place) != place) continue;
            const double m = median(w.times);
            printf("  %-6s [%d, %d) %d thread%s %9.1f\n", place, w.from, w.to, w.threads, w.threads == 1 ? " " : "s", m);
            if (w.threads == o.threads) pts.push_back({w.to - w.from, m});
        }
        const auto f = fit(pts);
        printf("  %-6s fit: fixed %.1f us + %.1f us a layer\n", place, f.first, f.second);
    }
    for (window & w : ws) qor_stage_destroy(w.st);
    run_chains(o, n, n_embd);
    return 0;
}
