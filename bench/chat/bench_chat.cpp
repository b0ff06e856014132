// bench_chat [--model PATH] [--threads N] [--tokens N] [--turns-reps N] [--stop-tries N]
//
// 1. decode speed: tokens per second of qor_chat_send's generation against a
//    plain llama.cpp decode loop (greedy, same model, context and threads);
// 2. follow-up turn: time to the first piece of turn 5 with the memory
//    reused, against the same turn with the whole conversation fed again,
//    and the share of the prompt that was reused;
// 3. stop latency: from qor_chat_stop on a second thread to the return of
//    qor_chat_send, median and worst.

#include "bench_common.h"
#include "chat/chat_impl.h"
#include "model_paths.h"
#include "reference.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using bench_clock = std::chrono::steady_clock;

static bool ensure_model(const std::string & path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        return true;
    }
    std::printf("generating %s (Qwen2.5-0.5B shape, Q4_0, random weights)...\n", path.c_str());
    const std::string dir = path.substr(0, path.rfind('/'));
    const std::string cmd = "mkdir -p '" + dir + "' && '" + make_model_tool() + "' --arch qwen2 --layers 24 --embd 896"
        " --heads 14 --kv-heads 2 --ff 4864 --type q4_0 --seed 11 --ctx 32768 --name 'Bench Qwen2 0.5B'"
        " --template '" + QOR_BENCH_TEMPLATE + "' --out '" + path + "'";
    return std::system(cmd.c_str()) == 0;
}

struct Options {
    std::string model = QOR_BENCH_MODEL;
    int threads    = 4;
    int tokens     = 256; // generated tokens per speed run
    int turn_reps  = 3;
    int stop_tries = 100;
};

static qor_chat open_session(const Options & o) {
    qor_chat_sampling greedy = {};
    greedy.penalty_repeat = 1.0f;
    char err[256] = "";
    qor_chat chat = qor_chat_create_with_sampling(o.model.c_str(), 8192, o.threads, &greedy, err, sizeof(err));
    if (chat == nullptr) {
        std::fprintf(stderr, "bench_chat: %s\n", err);
        std::exit(1);
    }
    return chat;
}

// --- 1. decode speed -------------------------------------------------------

struct SpeedRun {
    int limit;
    int pieces = 0;
    bench_clock::time_point first_piece{};
};

static int32_t count_until_limit(void * user_data, const char *, int32_t) {
    SpeedRun * run = (SpeedRun *) user_data;
    if (run->pieces++ == 0) {
        run->first_piece = bench_clock::now();
    }
    return run->pieces >= run->limit ? 1 : 0;
}

// Tokens fed per second from the first piece to the return of the send.
static double chat_rate(qor_chat chat, int tokens) {
    qor_chat_reset(chat);
    SpeedRun run{ tokens + 1 };
    llama_synchronize(chat->ctx);
    llama_perf_context_reset(chat->ctx);
    qor_chat_send(chat, "Write a long story about a lighthouse keeper.", count_until_limit, &run, nullptr, 0);
    const double t = seconds_since(run.first_piece);
    llama_synchronize(chat->ctx);
    const int32_t fed_generated = chat->n_past - llama_perf_context(chat->ctx).n_p_eval;
    return fed_generated / t;
}

// llama.cpp's own loop on the same prompt tokens (the tests' greedy
// reference, the model loaded as the chat engine loads it): decode, pick
// greedily, turn the token into text, feed it back.
static double plain_rate(const Options & o, const std::vector<llama_token> & prompt) {
    ReferenceParams params;
    params.n_ctx = 8192;
    params.n_threads = o.threads;
    params.layout = WeightLayout::repacked;
    ReferenceModel plain(o.model, params);
    if (!plain.ok()) {
        std::fprintf(stderr, "cannot load %s into a plain context\n", o.model.c_str());
        std::exit(1);
    }
    bench_clock::time_point t0;
    char piece[256];
    GreedyOptions loop;
    loop.on_token = [&](int i, llama_token token) {
        if (i == 0) {  // the prompt is in
            t0 = bench_clock::now();
        }
        llama_token_to_piece(plain.vocab(), token, piece, sizeof(piece), 0, false);
    };
    plain.greedy(prompt, o.tokens, loop);
    return o.tokens / seconds_since(t0);
}

static void bench_decode(qor_chat chat, const Options & o) {
    // the prompt the session feeds on its first turn, for the plain loop
    std::string prompt;
    std::vector<chat_msg> msgs = chat->history;
    msgs.push_back({ "user", "Write a long story about a lighthouse keeper." });
    render_prompt(chat, msgs, prompt);
    std::vector<llama_token> tokens(prompt.size() + 8);
    const int32_t n = llama_tokenize(chat->vocab, prompt.c_str(), (int32_t) prompt.size(), tokens.data(),
                                     (int32_t) tokens.size(), false, true);
    tokens.resize(n);

    chat_rate(chat, 16); // warm-up
    std::vector<double> ours, plain;
    for (int rep = 0; rep < 3; ++rep) {
        ours.push_back(chat_rate(chat, o.tokens));
        plain.push_back(plain_rate(o, tokens));
    }
    const double a = median(ours), b = median(plain);
    std::printf("decode: qor_chat_send %.2f tok/s, llama.cpp loop %.2f tok/s, ratio %.3f (goal >= 0.97; median of 3, %d tokens)\n",
                a, b, a / b, o.tokens);
}

// --- 2. follow-up turn ------------------------------------------------------

struct FirstPiece {
    bench_clock::time_point t0, at;
    bool seen = false;
};

static int32_t stop_at_first_piece(void * user_data, const char *, int32_t) {
    FirstPiece * f = (FirstPiece *) user_data;
    f->at = bench_clock::now();
    f->seen = true;
    return 1;
}

static constexpr int reply_pieces = 192; // replies of a few paragraphs

static int32_t stop_after_reply(void * user_data, const char *, int32_t) {
    return ++*(int *) user_data >= reply_pieces ? 1 : 0;
}

// A short chat message, as a user types it.
static std::string user_message(int turn) {
    return "Question " + std::to_string(turn) + ": what should I pack for a day at the harbour if the weather turns?";
}

// Four turns with replies of reply_pieces pieces; leaves the session primed.
static void hold_four_turns(qor_chat chat) {
    qor_chat_reset(chat);
    for (int turn = 1; turn <= 4; ++turn) {
        int pieces = 0;
        qor_chat_send(chat, user_message(turn).c_str(), stop_after_reply, &pieces, nullptr, 0);
    }
}

static double time_to_first_piece(qor_chat chat, const std::string & text) {
    FirstPiece f;
    f.t0 = bench_clock::now();
    qor_chat_send(chat, text.c_str(), stop_at_first_piece, &f, nullptr, 0);
    return std::chrono::duration<double>(f.at - f.t0).count();
}

static void bench_follow_up(qor_chat chat, const Options & o) {
    std::vector<double> reused_t, full_t;
    double reused_share = 0.0;
    const std::string fifth = user_message(5);
    for (int rep = 0; rep < o.turn_reps; ++rep) {
        hold_four_turns(chat);
        const std::vector<chat_msg> four = chat->history;

        llama_synchronize(chat->ctx);
        llama_perf_context_reset(chat->ctx);
        reused_t.push_back(time_to_first_piece(chat, fifth));
        llama_synchronize(chat->ctx);
        const int32_t fed = llama_perf_context(chat->ctx).n_p_eval;

        // the same turn with nothing reused: the four turns as history, empty memory
        reset_session(chat);
        chat->history = four;
        llama_perf_context_reset(chat->ctx);
        full_t.push_back(time_to_first_piece(chat, fifth));
        llama_synchronize(chat->ctx);
        const int32_t whole = llama_perf_context(chat->ctx).n_p_eval;
        reused_share = 1.0 - (double) fed / whole;
        std::printf("  rep %d: turn 5 fed %d of %d prompt tokens\n", rep + 1, fed, whole);
    }
    const double a = median(reused_t), b = median(full_t);
    std::printf("follow-up: turn 5 first piece %.1f ms reused, %.1f ms fed whole, ratio %.3f; prompt reused %.1f%% (goal >= 95%%)\n",
                a * 1e3, b * 1e3, a / b, reused_share * 100.0);
}

// --- 3. stop latency --------------------------------------------------------

struct StopTry {
    std::atomic<bool> started{ false };
};

static int32_t mark_started(void * user_data, const char *, int32_t) {
    ((StopTry *) user_data)->started.store(true);
    return 0;
}

static void bench_stop(qor_chat chat, const Options & o) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> delay_us(0, 20000);
    std::vector<double> latencies;
    int stopped = 0;
    for (int i = 0; i < o.stop_tries; ++i) {
        qor_chat_reset(chat);
        StopTry st;
        bench_clock::time_point t_stop;
        const int wait_us = delay_us(rng);
        std::thread stopper([&] {
            while (!st.started.load()) {
                std::this_thread::yield();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(wait_us));
            t_stop = bench_clock::now();
            qor_chat_stop(chat);
        });
        const int32_t rc = qor_chat_send(chat, "Tell me a long story.", mark_started, &st, nullptr, 0);
        const auto t_return = bench_clock::now();
        stopper.join();
        if (rc == 1) {
            ++stopped;
            latencies.push_back(std::chrono::duration<double>(t_return - t_stop).count());
        }
    }
    const double worst = latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end());
    std::printf("stop: %d of %d replies stopped; latency median %.2f ms, worst %.2f ms\n",
                stopped, o.stop_tries, median(latencies) * 1e3, worst * 1e3);
}

int main(int argc, char ** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const char * v = argv[i + 1];
        if (flag == "--model") o.model = v;
        else if (flag == "--threads") o.threads = std::atoi(v);
        else if (flag == "--tokens") o.tokens = std::atoi(v);
        else if (flag == "--turn-reps") o.turn_reps = std::atoi(v);
        else if (flag == "--stop-tries") o.stop_tries = std::atoi(v);
        else { std::fprintf(stderr, "bench_chat: unknown option %s\n", flag.c_str()); return 2; }
    }
    if (!ensure_model(o.model)) {
        std::fprintf(stderr, "bench_chat: could not generate %s\n", o.model.c_str());
        return 1;
    }
    llama_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
    qor_chat chat = open_session(o);
    std::printf("model %s, %d threads, %d layers\n", o.model.c_str(), o.threads, llama_model_n_layer(chat->model));
    bench_decode(chat, o);
    bench_follow_up(chat, o);
    bench_stop(chat, o);
    qor_chat_destroy(chat);
    return 0;
}
