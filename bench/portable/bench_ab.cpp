// bench_ab: two builds of the library in one process, measured in turn in
// short slices, so that whatever else the machine does weighs on both alike.
// On a shared host a one-thread run's speed moves by a fifth within seconds
// (neighbours' memory traffic); runs in separate processes minutes apart
// differ by that much, and slices a fraction of a second apart much less.
//
//   bench_ab --lib-a A/libqor_trainer.so --lib-b B/libqor_trainer.so --model M.gguf
//            [--threads 1] [--rounds 20] [--prompt 64] [--decode 8]
//            [--adapter ADAPTER.gguf --n-ctx 64 --steps 10]
//   bench_ab --lib-a A/libqor_trainer.so --llama-b LLAMA_BUILD/bin/libllama.so --model M.gguf
//            [--depth 0] [--threads 1] [--rounds 20] [--decode 8] [--chat 1]
//
// Each library is opened with dlopen (RTLD_LOCAL: each keeps its own
// llama.cpp and ggml; they export only qor_*). Kernels: the model as two
// stage windows per library, as bench_kernels; in each round the two feed a
// --prompt token prompt in turn four times, then decode --decode tokens
// (greedy) one by one in turn (A B, B A, ...). With --adapter (made by qor-train init), then
// --steps rounds of LoRA steps: per library a trainer made, warmed up by one
// step, one step timed, freed (one trainer alive at a time: each holds its
// own copy of the weights). Prints each round's ratios A / B (step: B time /
// A time, so that every ratio reads as speed), then the medians of the
// figures and of the rounds' ratios; all by the process's CPU time (one
// slice runs at a time). With --llama-b, B is llama.cpp alone from another
// build's libllama (llama-bench's, vs-llama-bench.sh): A's stages against a
// plain context decoding as llama-bench's tg, after --depth positions; with
// --chat 1 a chat session of A's (default sampling) in place of the stages.

#include "bench_common.h"
#include "ggml-backend.h"
#include "llama.h"
#include "qor_trainer.h"
#include "scratch_dir.h"
#include "trainer_spec.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const std::string & what) {
    std::fprintf(stderr, "bench_ab: %s\n", what.c_str());
    std::exit(1);
}

// The functions of one build of the library.
struct library {
    std::string path;
    void * handle = nullptr;
    decltype(&qor_set_log_callback) set_log_callback = nullptr;
    decltype(&qor_stage_create) stage_create = nullptr;
    decltype(&qor_stage_destroy) stage_destroy = nullptr;
    decltype(&qor_stage_n_layer) stage_n_layer = nullptr;
    decltype(&qor_stage_n_vocab) stage_n_vocab = nullptr;
    decltype(&qor_stage_n_embd) stage_n_embd = nullptr;
    decltype(&qor_stage_feed_tokens) feed_tokens = nullptr;
    decltype(&qor_stage_feed_hidden) feed_hidden = nullptr;
    decltype(&qor_stage_sample) sample = nullptr;
    decltype(&qor_stage_clear_seq) clear_seq = nullptr;
    decltype(&qor_stage_tokenize) tokenize = nullptr;
    decltype(&qor_trainer_set_log_file) trainer_set_log_file = nullptr;
    decltype(&qor_trainer_create) trainer_create = nullptr;
    decltype(&qor_trainer_step) trainer_step = nullptr;
    decltype(&qor_trainer_destroy) trainer_destroy = nullptr;
    decltype(&qor_chat_create) chat_create = nullptr;
    decltype(&qor_chat_send) chat_send = nullptr;
    decltype(&qor_chat_destroy) chat_destroy = nullptr;

    template <typename F> void find(F & fn, const char * name) {
        fn = reinterpret_cast<F>(dlsym(handle, name));
        if (fn == nullptr) die(path + ": no " + name);
    }

    explicit library(const std::string & p) : path(p) {
        handle = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) die(std::string("dlopen: ") + dlerror());
        find(set_log_callback, "qor_set_log_callback");
        find(stage_create, "qor_stage_create");
        find(stage_destroy, "qor_stage_destroy");
        find(stage_n_layer, "qor_stage_n_layer");
        find(stage_n_vocab, "qor_stage_n_vocab");
        find(stage_n_embd, "qor_stage_n_embd");
        find(feed_tokens, "qor_stage_feed_tokens");
        find(feed_hidden, "qor_stage_feed_hidden");
        find(sample, "qor_stage_sample");
        find(clear_seq, "qor_stage_clear_seq");
        find(tokenize, "qor_stage_tokenize");
        find(trainer_set_log_file, "qor_trainer_set_log_file");
        find(trainer_create, "qor_trainer_create");
        find(trainer_step, "qor_trainer_step");
        find(trainer_destroy, "qor_trainer_destroy");
        find(chat_create, "qor_chat_create");
        find(chat_send, "qor_chat_send");
        find(chat_destroy, "qor_chat_destroy");
        set_log_callback([](void *, int32_t, const char *) -> int32_t { return 0; }, nullptr);
    }
};

// The model as two stage windows of one library, as a pipeline runs it.
struct stage_pair {
    library & lib;
    qor_stage head = nullptr, tail = nullptr;
    std::vector<float> hidden;
    int n_vocab = 0;
    char err[512] = "";

    stage_pair(library & l, const std::string & model, int n_ctx, int threads, int max_tokens) : lib(l) {
        qor_stage probe = lib.stage_create(model.c_str(), 0, 1, 16, 1, 1, err, sizeof err);
        if (probe == nullptr) die(std::string("create: ") + err);
        const int cut = lib.stage_n_layer(probe) / 2;
        lib.stage_destroy(probe);
        head = lib.stage_create(model.c_str(), 0, cut, n_ctx, 1, threads, err, sizeof err);
        tail = head ? lib.stage_create(model.c_str(), cut, -1, n_ctx, 1, threads, err, sizeof err) : nullptr;
        if (tail == nullptr) die(std::string("create: ") + err);
        hidden.resize((size_t) max_tokens * lib.stage_n_embd(head));
        n_vocab = lib.stage_n_vocab(tail);
    }
    ~stage_pair() {
        lib.stage_destroy(tail);
        lib.stage_destroy(head);
    }
    int32_t feed_and_sample(const int32_t * t, int n, int pos) {
        static const qor_chat_sampling greedy = {0, 0, 0, 0, 1.0f};
        int32_t tok = 0;
        if (lib.feed_tokens(head, 0, t, n, pos, hidden.data(), err, sizeof err) != 0 ||
            lib.feed_hidden(tail, 0, hidden.data(), n, pos, nullptr, err, sizeof err) != 0 ||
            lib.sample(tail, 0, &greedy, &tok, err, sizeof err) != 0) {
            die(std::string("feed: ") + err);
        }
        return tok;
    }
    // a prompt fed from position 0 after clearing; its first token out
    int32_t prompt_round(const std::vector<int32_t> & prompt) {
        lib.clear_seq(head, 0);
        lib.clear_seq(tail, 0);
        pos = (int) prompt.size();
        return last = feed_and_sample(prompt.data(), (int) prompt.size(), 0);
    }
    // the next token fed and sampled
    void decode_one() { last = feed_and_sample(&last, 1, pos++); }
    int pos = 0;
    int32_t last = 0;
};

// llama.cpp on its own, from another build's libllama (llama-bench's): a
// context with the default parameters and a thread pool as llama-bench
// attaches one, decoding as its tg does (one token per call, no sampling).
struct plain_llama {
    void * handle = nullptr;
    llama_model * model = nullptr;
    llama_context * ctx = nullptr;
    decltype(&llama_decode) decode = nullptr;
    decltype(&llama_batch_get_one) batch_get_one = nullptr;
    decltype(&llama_synchronize) synchronize = nullptr;
    int n_batch = 0, n_vocab = 0, pos = 0;
    llama_token token = 1;

    template <typename F> F find(const char * name) {
        F fn = reinterpret_cast<F>(dlsym(handle, name));
        if (fn == nullptr) die(std::string("libllama: no ") + name);
        return fn;
    }

    plain_llama(const std::string & path, const std::string & model_path, int n_ctx, int threads) {
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) die(std::string("dlopen: ") + dlerror());
        find<decltype(&llama_log_set)>("llama_log_set")([](ggml_log_level, const char *, void *) {}, nullptr);
        // as llama-bench: its CPU modules, if it has any, from its own folder
        const std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
        find<decltype(&ggml_backend_load_all_from_path)>("ggml_backend_load_all_from_path")(dir.c_str());
        find<decltype(&llama_backend_init)>("llama_backend_init")();
        decode = find<decltype(&llama_decode)>("llama_decode");
        batch_get_one = find<decltype(&llama_batch_get_one)>("llama_batch_get_one");
        synchronize = find<decltype(&llama_synchronize)>("llama_synchronize");
        llama_model_params mp = find<decltype(&llama_model_default_params)>("llama_model_default_params")();
        model = find<decltype(&llama_model_load_from_file)>("llama_model_load_from_file")(model_path.c_str(), mp);
        if (model == nullptr) die("libllama: model load failed");
        llama_context_params cp = find<decltype(&llama_context_default_params)>("llama_context_default_params")();
        cp.n_ctx = (uint32_t) n_ctx;
        cp.n_threads = threads;
        cp.n_threads_batch = threads;
        ctx = find<decltype(&llama_init_from_model)>("llama_init_from_model")(model, cp);
        if (ctx == nullptr) die("libllama: context failed");
        n_batch = (int) find<decltype(&llama_n_batch)>("llama_n_batch")(ctx);
        n_vocab = find<decltype(&llama_vocab_n_tokens)>("llama_vocab_n_tokens")(
            find<decltype(&llama_model_get_vocab)>("llama_model_get_vocab")(model));
        ggml_backend_reg_t cpu = find<decltype(&ggml_backend_reg_by_name)>("ggml_backend_reg_by_name")("CPU");
        auto get_proc = find<decltype(&ggml_backend_reg_get_proc_address)>("ggml_backend_reg_get_proc_address");
        auto pool_new = (ggml_threadpool_t (*)(ggml_threadpool_params *)) get_proc(cpu, "ggml_threadpool_new");
        ggml_threadpool_params tpp = find<decltype(&ggml_threadpool_params_default)>("ggml_threadpool_params_default")(threads);
        tpp.poll = 50;  // llama-bench's default
        ggml_threadpool_t pool = pool_new ? pool_new(&tpp) : nullptr;
        if (pool == nullptr) die("libllama: thread pool failed");
        find<decltype(&llama_attach_threadpool)>("llama_attach_threadpool")(ctx, pool, nullptr);
    }
    // the first n tokens of a prompt, in batches as llama-bench's depth
    void prefill(const std::vector<int32_t> & tokens, int n) {
        std::vector<llama_token> t(tokens.begin(), tokens.begin() + n);
        for (int first = 0; first < n; first += n_batch) {
            if (decode(ctx, batch_get_one(t.data() + first, std::min(n_batch, n - first))) != 0) die("libllama: decode");
        }
        synchronize(ctx);
        pos = n;
    }
    void decode_one() {
        if (decode(ctx, batch_get_one(&token, 1)) != 0) die("libllama: decode");
        synchronize(ctx);
        token = 100 + (++pos * 7919) % (n_vocab - 200);
    }
};

// CPU seconds of fn(), the process's: one of the two runs at a time
template <typename F> double cpu_of(F && fn) {
    const double c0 = cpu_seconds();
    fn();
    return cpu_seconds() - c0;
}

qor_trainer * make_trainer(library & lib, const std::string & model, const std::string & adapter,
                           const std::string & shard, int steps, int batch, int threads) {
    const qor_trainer_spec s = adam_spec(model, adapter, shard, steps, batch, 1e-4f, threads);
    char err[512] = "";
    qor_trainer * t = lib.trainer_create(&s, err, sizeof err);
    if (t == nullptr) die(lib.path + ": trainer: " + err);
    return t;
}

void print_figure(const char * name, const std::vector<double> & a, const std::vector<double> & b,
                  const std::vector<double> & ratio) {
    std::printf("%-18s A %9.3f  B %9.3f  median of round ratios %.3f (lowest %.3f, highest %.3f)\n", name, median(a),
                median(b), median(ratio), *std::min_element(ratio.begin(), ratio.end()),
                *std::max_element(ratio.begin(), ratio.end()));
}

std::string load() {
    double l[3] = {0, 0, 0};
    getloadavg(l, 3);
    char s[64];
    std::snprintf(s, sizeof s, "%.2f %.2f %.2f", l[0], l[1], l[2]);
    return s;
}

// Our stages (A) against llama.cpp's own libllama (B), decode after depth
// positions: each prefilled once, then --rounds rounds of --decode tokens one
// by one in turn; positions grow by the rounds' tokens.
int run_vs_llama(const std::string & lib_a, const std::string & llama_b, const std::string & model, int threads,
                 int rounds, int decode, int depth) {
    library ours(lib_a);
    const int n_prefill = std::max(depth, 16);
    const int n_ctx = n_prefill + rounds * decode + 32;
    plain_llama theirs(llama_b, model, n_ctx, threads);
    stage_pair pair(ours, model, n_ctx, threads, n_prefill);
    std::printf("A %s (two stage windows, greedy)\nB %s (a context, tg as llama-bench)\n"
                "model %s, threads %d, depth %d, load %s\n",
                lib_a.c_str(), llama_b.c_str(), model.c_str(), threads, n_prefill, load().c_str());
    std::vector<int32_t> tokens(n_prefill);
    for (int i = 0; i < n_prefill; ++i) tokens[i] = 100 + (i * 7919) % (pair.n_vocab - 200);
    pair.prompt_round(tokens);
    theirs.prefill(tokens, n_prefill);
    pair.decode_one();  // warm-up, as llama-bench's
    theirs.decode_one();
    std::vector<double> tps[2], ratio;
    for (int r = 0; r < rounds; ++r) {
        double cpu[2] = {0, 0};
        for (int i = 0; i < decode; ++i) {
            for (int k = 0; k < 2; ++k) {
                const int which = ((r + i) % 2) ? 1 - k : k;
                cpu[which] += which == 0 ? cpu_of([&] { pair.decode_one(); }) : cpu_of([&] { theirs.decode_one(); });
            }
        }
        for (int k = 0; k < 2; ++k) tps[k].push_back(decode / cpu[k]);
        ratio.push_back(tps[0].back() / tps[1].back());
        std::printf("round %2d  decode %.3f  (A %.2f, B %.2f tok/cpu-s)  load %s\n", r + 1, ratio.back(), tps[0].back(),
                    tps[1].back(), load().c_str());
        std::fflush(stdout);
    }
    print_figure("decode tok/cpu-s", tps[0], tps[1], ratio);
    return 0;
}

// Words that tokenize to about one token each, n of them.
std::string long_text(int n) {
    static const char * const words[] = { "the", "sea", "light", "keeper", "night", "storm", "ship", "rock" };
    std::string s;
    for (int i = 0; i < n; ++i) s += std::string(words[(i * 5 + i / 8) % 8]) + ((i % 12 == 11) ? ".\n" : " ");
    return s;
}

// A chat session of ours (A, its default sampling) against llama-bench's
// libllama (B): one B decode in each of A's piece callbacks. A piece may
// carry more than one of A's tokens (bytes that end inside a UTF-8
// sequence wait for the next), so counting A's tokens as its pieces can
// only make A look slower: the ratio printed is a lower bound.
struct chat_turns {
    plain_llama * theirs = nullptr;
    int limit = 0, pieces = 0;
    double mark = 0, a_cpu = 0, b_cpu = 0;
    int a_n = 0, b_n = 0;
};

int32_t chat_piece(void * user_data, const char *, int32_t) {
    chat_turns * t = (chat_turns *) user_data;
    const double now = cpu_seconds();
    if (t->pieces++ > 0) {  // the time to the first piece holds the turn's prompt
        t->a_cpu += now - t->mark;
        t->a_n += 1;
    }
    t->b_cpu += cpu_of([&] { t->theirs->decode_one(); });
    t->b_n += 1;
    t->mark = cpu_seconds();
    return t->pieces > t->limit ? 1 : 0;
}

int run_chat_vs_llama(const std::string & lib_a, const std::string & llama_b, const std::string & model, int threads,
                      int rounds, int decode, int depth) {
    library ours(lib_a);
    char err[512] = "";
    // B starts as deep as the chat's first prompt: its text's tokens, not
    // --depth words (attention grows with the depth, so a deeper chat decodes
    // slower for that alone)
    const std::string first_text = long_text(std::max(depth, 1));
    int n_first = 0;
    {
        qor_stage counter = ours.stage_create(model.c_str(), 0, 1, 64, 1, 1, err, sizeof err);
        if (counter == nullptr) die(std::string("stage: ") + err);
        n_first = -ours.tokenize(counter, first_text.c_str(), 1, nullptr, 0);
        ours.stage_destroy(counter);
        if (n_first <= 0) die("cannot count the first prompt's tokens");
    }
    const int n_ctx = n_first + rounds * (decode + 64) + 512;
    plain_llama theirs(llama_b, model, n_ctx, threads);
    qor_chat chat = ours.chat_create(model.c_str(), n_ctx, threads, err, sizeof err);
    if (chat == nullptr) die(std::string("chat: ") + err);
    std::printf("A %s (a chat session, default sampling)\nB %s (a context, tg as llama-bench)\n"
                "model %s, threads %d, depth about %d, load %s\n",
                lib_a.c_str(), llama_b.c_str(), model.c_str(), threads, depth, load().c_str());
    std::vector<int32_t> tokens(std::max(n_first, 16));
    for (size_t i = 0; i < tokens.size(); ++i) tokens[i] = 100 + (int) (i * 7919) % (theirs.n_vocab - 200);
    theirs.prefill(tokens, (int) tokens.size());
    std::printf("the chat's first prompt: %d tokens of text (B prefilled as many)\n", n_first);
    std::vector<double> tps[2], ratio;
    for (int r = 0; r < rounds; ++r) {
        chat_turns t;
        t.theirs = &theirs;
        t.limit = decode;
        const std::string text = r == 0 ? first_text : "go on";
        // a reply that ends early (an end token) is followed by another turn
        while (t.a_n < decode) {
            t.pieces = 0;
            if (ours.chat_send(chat, text.c_str(), chat_piece, &t, err, sizeof err) < 0) die(std::string("send: ") + err);
            t.limit = decode - t.a_n;
        }
        tps[0].push_back(t.a_n / t.a_cpu);
        tps[1].push_back(t.b_n / t.b_cpu);
        ratio.push_back(tps[0].back() / tps[1].back());
        std::printf("round %2d  decode %.3f  (A %.2f, B %.2f tok/cpu-s)  load %s\n", r + 1, ratio.back(), tps[0].back(),
                    tps[1].back(), load().c_str());
        std::fflush(stdout);
    }
    ours.chat_destroy(chat);
    print_figure("decode tok/cpu-s", tps[0], tps[1], ratio);
    std::printf("(A's tokens counted as its pieces: the ratio is a lower bound)\n");
    return 0;
}

} // namespace

int main(int argc, char ** argv) {
    std::string lib_a, lib_b, llama_b, model, adapter;
    int threads = 1, rounds = 20, prompt = 64, decode = 8, n_ctx = 64, steps = 10, depth = 0, chat = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string f = argv[i], v = argv[i + 1];
        if (f == "--lib-a") lib_a = v;
        else if (f == "--lib-b") lib_b = v;
        else if (f == "--llama-b") llama_b = v;
        else if (f == "--depth") depth = std::atoi(v.c_str());
        else if (f == "--chat") chat = std::atoi(v.c_str());
        else if (f == "--model") model = v;
        else if (f == "--adapter") adapter = v;
        else if (f == "--threads") threads = std::atoi(v.c_str());
        else if (f == "--rounds") rounds = std::atoi(v.c_str());
        else if (f == "--prompt") prompt = std::atoi(v.c_str());
        else if (f == "--decode") decode = std::atoi(v.c_str());
        else if (f == "--n-ctx") n_ctx = std::atoi(v.c_str());
        else if (f == "--steps") steps = std::atoi(v.c_str());
        else { std::fprintf(stderr, "bench_ab: unknown option %s\n", f.c_str()); return 2; }
    }
    if (!lib_a.empty() && !llama_b.empty() && !model.empty() && rounds > 0 && decode > 0 && depth >= 0) {
        return chat ? run_chat_vs_llama(lib_a, llama_b, model, threads, rounds, decode, depth)
                    : run_vs_llama(lib_a, llama_b, model, threads, rounds, decode, depth);
    }
    if (lib_a.empty() || lib_b.empty() || model.empty() || rounds < 1 || prompt < 1 || decode < 1 ||
        n_ctx < 64 || n_ctx % 64 != 0 || steps < 1) {
        std::fprintf(stderr, "usage: bench_ab --lib-a A.so --lib-b B.so --model M.gguf [--threads 1] [--rounds 20]"
                             " [--prompt 64] [--decode 8] [--adapter A.gguf --n-ctx 64 --steps 10]\n"
                             "       bench_ab --lib-a A.so --llama-b libllama.so --model M.gguf [--depth 0] [--threads 1]"
                             " [--rounds 20] [--decode 8] [--chat 1]\n");
        return 2;
    }
    library libs[2] = { library(lib_a), library(lib_b) };
    std::printf("A %s\nB %s\nmodel %s, threads %d, load %s\n", lib_a.c_str(), lib_b.c_str(), model.c_str(), threads,
                load().c_str());

    std::vector<double> prompt_tps[2], decode_tps[2], prompt_ratio, decode_ratio;
    {
        stage_pair pairs[2] = { stage_pair(libs[0], model, prompt + decode + 16, threads, prompt),
                                stage_pair(libs[1], model, prompt + decode + 16, threads, prompt) };
        std::vector<int32_t> tokens(prompt);
        for (int i = 0; i < prompt; ++i) tokens[i] = 100 + (i * 7919) % (pairs[0].n_vocab - 200);
        for (stage_pair & sp : pairs) {  // warm both up
            sp.prompt_round(tokens);
            sp.decode_one();
        }
        for (int r = 0; r < rounds; ++r) {
            // the prompts in turn, then the decodes token by token in turn
            double prompt_cpu[2] = {0, 0}, decode_cpu[2] = {0, 0};
            for (int i = 0; i < 4; ++i) {  // four prompts each: one is too short a slice to pair well
                for (int k = 0; k < 2; ++k) {
                    const int which = ((r + i) % 2) ? 1 - k : k;
                    prompt_cpu[which] += cpu_of([&] { pairs[which].prompt_round(tokens); });
                }
            }
            for (int i = 0; i < decode; ++i) {
                for (int k = 0; k < 2; ++k) {
                    const int which = ((r + i) % 2) ? 1 - k : k;
                    decode_cpu[which] += cpu_of([&] { pairs[which].decode_one(); });
                }
            }
            for (int k = 0; k < 2; ++k) {
                prompt_tps[k].push_back(4 * prompt / prompt_cpu[k]);
                decode_tps[k].push_back(decode / decode_cpu[k]);
            }
            prompt_ratio.push_back(prompt_tps[0].back() / prompt_tps[1].back());
            decode_ratio.push_back(decode_tps[0].back() / decode_tps[1].back());
            std::printf("round %2d  decode %.3f  prompt %.3f  (A decode %.2f prompt %.1f tok/cpu-s)  load %s\n", r + 1,
                        decode_ratio.back(), prompt_ratio.back(), decode_tps[0].back(), prompt_tps[0].back(),
                        load().c_str());
            std::fflush(stdout);
        }
    }
    print_figure("decode tok/cpu-s", decode_tps[0], decode_tps[1], decode_ratio);
    print_figure("prompt tok/cpu-s", prompt_tps[0], prompt_tps[1], prompt_ratio);
    if (adapter.empty()) return 0;

    // the shard and the trainers' logs; static, so that the exit of die() removes them too
    static const ScratchDir scratch("bench-ab");
    const std::string shard = scratch.file("shard.json");
    const int batch = n_ctx / 64;
    std::ofstream(shard) << "{\"seq_len\": 64, \"pad_token\": 2, \"train\": [" << shard_rows(batch, 0)
                         << "], \"eval\": [" << shard_rows(batch, 7) << "]}";
    std::vector<double> step_s[2], step_ratio;
    for (int k = 0; k < 2; ++k) {
        libs[k].trainer_set_log_file(scratch.file("trainer-" + std::to_string(k) + ".log").c_str());
    }
    for (int s = 0; s < steps; ++s) {
        for (int k = 0; k < 2; ++k) {
            const int which = (s % 2) ? 1 - k : k;
            qor_trainer * t = make_trainer(libs[which], model, adapter, shard, 2, batch, threads);
            float loss = 0;
            if (libs[which].trainer_step(t, &loss) != 0) die("step failed");
            step_s[which].push_back(cpu_of([&] {
                if (libs[which].trainer_step(t, &loss) != 0) die("step failed");
            }));
            libs[which].trainer_destroy(t);
        }
        step_ratio.push_back(step_s[1].back() / step_s[0].back());
        std::printf("step %2d %s  speed %.3f  (A %.3f cpu-s, B %.3f)  load %s\n", s + 1, (s % 2) ? "BA" : "AB",
                    step_ratio.back(), step_s[0].back(), step_s[1].back(), load().c_str());
        std::fflush(stdout);
    }
    print_figure("LoRA step cpu-s", step_s[0], step_s[1], step_ratio);
    std::printf("(step ratio: B time / A time, speed as the others)\n");
    return 0;
}
