#pragma once
// Where the stage tests find their models, the whole-model reference they
// compare windows against (tests/support), and the token embeddings that
// feed a window starting at layer 0 with hidden states.

#include "ggml-cpp.h"
#include "llama.h"
#include "model_paths.h"
#include "qor_handles.h"
#include "reference.h"

#include <string>
#include <vector>

// The token embedding table of a model file: the input of layer 0, to feed
// a stage that starts there with hidden states.
class token_embeddings {
  public:
    explicit token_embeddings(const std::string & path) {
        ggml_context * data = nullptr;
        gguf_init_params params = { /*no_alloc =*/ false, /*ctx =*/ &data };
        gguf_.reset(gguf_init_from_file(path.c_str(), params));
        data_.reset(data);
        table_ = gguf_ ? ggml_get_tensor(data_.get(), "token_embd.weight") : nullptr;
    }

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
    ggml_context_ptr data_;
    gguf_context_ptr gguf_;
    ggml_tensor * table_ = nullptr;
};
