// qor-split-demo: generates a few tokens through a model split into two
// stage windows and through the whole model, and shows that they match.
//
//   qor-split-demo --model M.gguf [--cut K] [--tokens N] [--prompt TEXT] [--whole-text] [--threads N] [--verbose]
//
// With --whole-text it prints only the whole model's greedy continuation
// (ending at an end-of-generation token or after N tokens), the reference
// for a pipeline run through stage servers.

#include "library_log.h"
#include "cli.h"
#include "qor_handles.h"
#include "qor_trainer.h"
#include "reference.h"

#include "files/utf8_path.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Positions of every context the demo makes: the prompt and the tokens generated.
constexpr int kContext = 1024;

struct options {
    std::string model;
    std::string prompt = "Once upon a time";
    int cut    = -1; // default: half the layers
    int tokens = 12;
    int threads = 4;
    bool whole_text = false;
    bool verbose = false;  // let the backend's log through to stderr
};

const char k_usage[] =
    "usage: qor-split-demo --model M.gguf [--cut K] [--tokens N] [--prompt TEXT] [--whole-text] [--threads N]\n"
    "                      [--verbose] [--help]\n"
    "Generates N greedy tokens (default 12) through the model split at layer K (default: half the\n"
    "layers) into two stage windows and through the whole model, and shows that they match.\n"
    "--whole-text prints only the whole model's continuation.\n";

// False when --help was asked for; throws cli::UsageError.
bool parse(int argc, char ** argv, options & o) {
    cli::Options opts;
    opts.text("--model", &o.model)
        .text("--prompt", &o.prompt)
        .integer("--cut", &o.cut, 1, 1 << 20)
        .integer("--tokens", &o.tokens, 1, 1 << 20)
        .integer("--threads", &o.threads, 1, 1024)
        .toggle("--whole-text", &o.whole_text)
        .toggle("--verbose", &o.verbose);
    if (!opts.parse(argc, argv)) {
        return false;
    }
    opts.require("--model");
    return true;
}

std::string piece(qor_stage st, int32_t tok) {
    char buf[128];
    const int n = qor_stage_token_piece(st, tok, buf, sizeof buf);
    return n > 0 ? std::string(buf, n) : std::string();
}

// Greedy tokens from a plain llama.cpp context over the whole model, the
// reference the tests hold pipelines to (tests/support/reference.h); false
// when the model did not load or a decode failed.
bool generate_whole(const options & o, const std::vector<int32_t> & prompt, bool stop_at_eog,
                    std::vector<int32_t> * tokens) {
    ReferenceParams params;
    params.n_ctx = kContext;
    params.n_threads = o.threads;
    ReferenceModel whole(o.model, params);
    if (!whole.ok()) {
        return false;
    }
    GreedyOptions greedy;
    greedy.stop_at_eog = stop_at_eog;
    GreedyRun run = whole.greedy(prompt, o.tokens, greedy);
    *tokens = std::move(run.tokens);
    return run.ok;
}

// Every token of the text (a first call tells how many there are).
std::vector<int32_t> tokenize(qor_stage st, const std::string & text) {
    const int needed = qor_stage_tokenize(st, text.c_str(), 1, nullptr, 0);
    std::vector<int32_t> tokens(needed < 0 ? static_cast<size_t>(-needed) : 0);
    if (tokens.empty() || qor_stage_tokenize(st, text.c_str(), 1, tokens.data(), (int) tokens.size()) < 0) {
        return {};
    }
    return tokens;
}

} // namespace

int split_demo(const options & o) {
    LibraryLog log(o.verbose);

    char err[512];
    qor_stage_ptr whole(qor_stage_create(o.model.c_str(), 0, -1, kContext, 1, o.threads, err, sizeof err));
    if (!whole) return log.failure("qor-split-demo", err);
    const int n_layer = qor_stage_n_layer(whole.get());
    const int cut = o.cut > 0 ? o.cut : n_layer / 2;
    if (cut <= 0 || cut >= n_layer) {
        throw cli::UsageError("--cut must be between 1 and " + std::to_string(n_layer - 1));
    }
    const std::vector<int32_t> prompt = tokenize(whole.get(), o.prompt);
    if (prompt.empty()) return cli::failure("qor-split-demo", "the prompt gives no tokens");
    const int n_prompt = (int) prompt.size();
    if (n_prompt > kContext - o.tokens) {
        return cli::failure("qor-split-demo", "the prompt's " + std::to_string(n_prompt) + " tokens and " +
                                                  std::to_string(o.tokens) + " more need more than the " +
                                                  std::to_string(kContext) + " positions of the demo's context");
    }

    if (o.whole_text) {
        std::vector<int32_t> text;
        if (!generate_whole(o, prompt, /*stop_at_eog =*/ true, &text)) {
            return log.failure("qor-split-demo", "the whole model did not generate (load or decode failed)");
        }
        for (int32_t t : text) {
            fputs(piece(whole.get(), t).c_str(), stdout);
        }
        return 0;
    }
    whole.reset();  // the two windows take its place

    qor_stage_ptr head(qor_stage_create(o.model.c_str(), 0, cut, kContext, 1, o.threads, err, sizeof err));
    qor_stage_ptr tail(head ? qor_stage_create(o.model.c_str(), cut, -1, kContext, 1, o.threads, err, sizeof err)
                            : nullptr);
    if (!tail) return log.failure("qor-split-demo", err);
    const int n_embd = qor_stage_n_embd(head.get());

    printf("model: %s (%d layers, width %d)\n", o.model.c_str(), n_layer, n_embd);
    printf("windows: [0, %d) takes tokens, [%d, %d) samples\n", cut, cut, n_layer);
    printf("prompt: %s (%d tokens)\n", o.prompt.c_str(), n_prompt);

    // the split: tokens into the head, its hidden states into the tail
    const qor_chat_sampling greedy = {0, 0, 0, 0, 0};
    std::vector<int32_t> split;
    std::vector<int32_t> feed = prompt;
    int pos = 0;
    for (int step = 0; step < o.tokens; ++step) {
        std::vector<float> hidden(feed.size() * n_embd);
        int32_t tok = -1;
        if (qor_stage_feed_tokens(head.get(), 0, feed.data(), (int) feed.size(), pos, hidden.data(), err, sizeof err) != 0 ||
            qor_stage_feed_hidden(tail.get(), 0, hidden.data(), (int) feed.size(), pos, nullptr, err, sizeof err) != 0 ||
            qor_stage_sample(tail.get(), 0, &greedy, &tok, err, sizeof err) != 0) {
            return log.failure("qor-split-demo", err);
        }
        pos += (int) feed.size();
        split.push_back(tok);
        feed = {tok};
    }

    std::vector<int32_t> whole_tokens;
    if (!generate_whole(o, prompt, /*stop_at_eog =*/ false, &whole_tokens)) {
        return log.failure("qor-split-demo", "the whole model did not generate (load or decode failed)");
    }

    auto show = [&](const char * label, const std::vector<int32_t> & toks) {
        printf("%s:", label);
        for (int32_t t : toks) printf(" %d", t);
        std::string text;
        for (int32_t t : toks) text += piece(head.get(), t);
        printf("\n%*s  text: %s\n", (int) strlen(label), "", text.c_str());
    };
    show("two windows", split);
    show("whole model", whole_tokens);

    if (split != whole_tokens) {
        printf("MISMATCH: the split pipeline and the whole model disagree\n");
        return 1;
    }
    printf("match: the %zu tokens generated through two windows are those of the whole model\n", split.size());
    printf("(a generated model has random weights, so its text is noise; what counts is that both agree)\n");
    return 0;
}

int main(int argc, char ** argv) {
    const utf8_arguments utf8_args(argc, argv);
    return cli::run("qor-split-demo", k_usage, [&] {
        options o;
        return parse(argc, argv, o) ? split_demo(o) : cli::help(k_usage);
    });
}
