// The plain llama.cpp reference: a whole model in one ordinary llama.cpp
// context, decoded greedily. The stage engine, a split into windows and a
// pipeline of stage servers must reproduce its tokens; the benchmarks time
// them against it.
#pragma once

#include "llama-cpp.h"

#include <functional>
#include <string>
#include <vector>

// How a model's weights are laid out in memory. `stage`: as the stage engine
// loads them, without llama.cpp's repacked CPU layouts (so the same kernels
// run); `repacked`: llama.cpp's default, as the chat engine loads them.
enum class WeightLayout { stage, repacked };

// Loads a model on the CPU (the backends first, once); null on failure.
llama_model_ptr load_model(const std::string & path, WeightLayout layout = WeightLayout::stage);
// Loads only a model's vocabulary; null on failure.
llama_model_ptr load_vocab(const std::string & path);

// llama.cpp's load and graph logs are dropped; its errors still reach stderr.
void quiet_llama_logs();

struct ReferenceParams {
    int n_ctx = 512;
    int n_seq_max = 1;
    bool kv_unified = false;
    int n_threads = 2;
    WeightLayout layout = WeightLayout::stage;
    bool mlock = false;  // llama.cpp's mmap+mlock load mode: the whole model file locked in RAM (its failure only a warning)
    ggml_backend_sched_eval_callback cb_eval = nullptr;  // sees every graph node, as llama.cpp's cb_eval
    void * cb_eval_data = nullptr;
};

struct GreedyOptions {
    int chunk = 0;             // prompt positions per decode; 0: the whole prompt in one
    std::vector<int> chunk_sizes; // when given: the prompt's decodes, in order (in place of chunk)
    bool stop_at_eog = false;  // end before an end-of-generation token (it is neither kept nor fed)
    bool keep_logits = false;  // GreedyRun::logits gets every prompt row, then the row after each token
    std::function<void(int i, llama_token token)> on_token;  // token i is picked; called before it is fed
};

struct GreedyRun {
    std::vector<llama_token> tokens;
    std::vector<std::vector<float>> logits;  // with keep_logits
    bool ok = false;                         // false when a decode failed (the tokens are those before it)
};

class ReferenceModel {
public:
    explicit ReferenceModel(const std::string & path, const ReferenceParams & params = ReferenceParams());

    // False when the model or its context could not be made.
    bool ok() const { return ctx_ != nullptr; }
    llama_model * model() const { return model_.get(); }
    llama_context * ctx() const { return ctx_.get(); }
    const llama_vocab * vocab() const;
    int n_vocab() const;

    // The text's tokens with BOS added and special tokens parsed.
    std::vector<llama_token> tokenize(const std::string & text) const;

    // Decodes tokens at positions pos.. of sequence 0, every row an output
    // when `all_rows`, else only the last; false on failure.
    bool decode(const llama_token * tokens, int n, int pos, bool all_rows = false);
    bool decode(const std::vector<llama_token> & tokens, int pos, bool all_rows = false) {
        return decode(tokens.data(), static_cast<int>(tokens.size()), pos, all_rows);
    }
    // A row of the last decode's logits (-1: its last output) and its
    // highest-scoring token (the first of equals).
    const float * logits(int row = -1) const;
    llama_token argmax(int row = -1) const;

    // Feeds the prompt from position 0 of a fresh context, then picks the
    // highest-scoring token and feeds it, `max_tokens` times; every token
    // picked is fed, so the context ends holding the prompt and them all.
    GreedyRun greedy(const std::vector<llama_token> & prompt, int max_tokens, const GreedyOptions & options = GreedyOptions());

private:
    llama_model_ptr model_;
    llama_context_ptr ctx_;
};
