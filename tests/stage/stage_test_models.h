#pragma once
// Where the stage tests find their models, and the whole-model reference
// they compare windows against.

#include "backend/backend_modules.h"
#include "llama.h"
#include "model_paths.h"
#include "qor_handles.h"

#include <string>
#include <vector>

// A plain llama.cpp context over the whole model, decoding tokens the
// ordinary way: the reference a split pipeline must reproduce.
struct whole_model {
    llama_model   * model = nullptr;
    llama_context * ctx   = nullptr;

    explicit whole_model(const std::string & path, int n_threads = 2,
                         ggml_backend_sched_eval_callback cb = nullptr, void * cb_data = nullptr) {
        load_backends();
        llama_model_params mp = llama_model_default_params();
        mp.n_gpu_layers    = 0;
        mp.use_extra_bufts = false;
        model = llama_model_load_from_file(path.c_str(), mp);
        if (model == nullptr) {
            return;
        }
        llama_context_params cp = llama_context_default_params();
        cp.n_ctx           = 4096;
        cp.n_seq_max       = 4;
        cp.n_threads       = n_threads;
        cp.n_threads_batch = n_threads;
        cp.cb_eval           = cb;
        cp.cb_eval_user_data = cb_data;
        ctx = llama_init_from_model(model, cp);
    }
    ~whole_model() {
        llama_free(ctx);
        llama_model_free(model);
    }
    whole_model(const whole_model &) = delete;
    whole_model & operator=(const whole_model &) = delete;

    // Decodes tokens at pos0.. with every position an output; false on failure.
    bool decode(const std::vector<llama_token> & tokens, int pos0) {
        llama_batch batch = llama_batch_init((int) tokens.size(), 0, 1);
        for (size_t i = 0; i < tokens.size(); ++i) {
            batch.token[i]     = tokens[i];
            batch.pos[i]       = pos0 + (int) i;
            batch.n_seq_id[i]  = 1;
            batch.seq_id[i][0] = 0;
            batch.logits[i]    = true;
        }
        batch.n_tokens = (int) tokens.size();
        const int rc = llama_decode(ctx, batch);
        llama_batch_free(batch);
        return rc == 0;
    }
    int n_vocab() const { return llama_vocab_n_tokens(llama_model_get_vocab(model)); }
};

#include "gguf.h"

// The token embedding table of a model file: the input of layer 0, to feed
// a stage that starts there with hidden states.
class token_embeddings {
  public:
    explicit token_embeddings(const std::string & path) {
        gguf_init_params params = { /*no_alloc =*/ false, /*ctx =*/ &data_ };
        gguf_ = gguf_init_from_file(path.c_str(), params);
        table_ = gguf_ ? ggml_get_tensor(data_, "token_embd.weight") : nullptr;
    }
    ~token_embeddings() {
        gguf_free(gguf_);
        ggml_free(data_);
    }
    token_embeddings(const token_embeddings &) = delete;
    token_embeddings & operator=(const token_embeddings &) = delete;

    // The rows of the given tokens; empty when the table is missing or quantized.
    std::vector<float> rows(const std::vector<llama_token> & tokens) const {
        std::vector<float> out;
        if (table_ == nullptr || (table_->type != GGML_TYPE_F32 && table_->type != GGML_TYPE_F16)) {
            return out;
        }
        const int64_t n_embd = table_->ne[0];
        out.resize(tokens.size() * n_embd);
        for (size_t i = 0; i < tokens.size(); ++i) {
            const char * row = (const char *) table_->data + (size_t) tokens[i] * table_->nb[1];
            for (int64_t j = 0; j < n_embd; ++j) {
                out[i * n_embd + j] = table_->type == GGML_TYPE_F32
                    ? ((const float *) row)[j]
                    : ggml_fp16_to_fp32(((const ggml_fp16_t *) row)[j]);
            }
        }
        return out;
    }

  private:
    ggml_context * data_  = nullptr;
    gguf_context * gguf_  = nullptr;
    ggml_tensor  * table_ = nullptr;
};

// Keeps test output readable: the dependency's load and graph logs are dropped.
inline void quiet_llama_logs() {
    llama_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
}
