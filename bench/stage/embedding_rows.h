#pragma once
// Rows of token_embd read straight from a model file: a whole-model stage
// takes hidden states only, so the stage benchmarks feed it what layer 0
// would see.

#include "gguf.h"
#include "ggml.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

class embedding_reader {
  public:
    explicit embedding_reader(const std::string & path) : file_(fopen(path.c_str(), "rb")) {
        gguf_init_params params = {true, nullptr};
        gguf_context * g = gguf_init_from_file(path.c_str(), params);
        const int64_t id = g ? gguf_find_tensor(g, "token_embd.weight") : -1;
        if (g && id >= 0) {
            type_   = gguf_get_tensor_type(g, id);
            offset_ = gguf_get_data_offset(g) + gguf_get_tensor_offset(g, id);
        }
        if (g) gguf_free(g);
        if (!file_ || id < 0) fail("cannot read token_embd.weight");
    }
    ~embedding_reader() { fclose(file_); }
    embedding_reader(const embedding_reader &) = delete;
    embedding_reader & operator=(const embedding_reader &) = delete;

    void set_width(int n_embd) { n_embd_ = n_embd; }
    std::vector<float> rows(const std::vector<int32_t> & tokens) {
        const size_t width = type_ == GGML_TYPE_F16 ? 2 : 4;
        std::vector<float> out(tokens.size() * n_embd_);
        std::vector<char> raw(n_embd_ * width);
        for (size_t i = 0; i < tokens.size(); ++i) {
            fseek(file_, (long) (offset_ + (size_t) tokens[i] * n_embd_ * width), SEEK_SET);
            if (fread(raw.data(), 1, raw.size(), file_) != raw.size()) fail("short read");
            for (int j = 0; j < n_embd_; ++j) {
                out[i * n_embd_ + j] = width == 2 ? ggml_fp16_to_fp32(((const ggml_fp16_t *) raw.data())[j])
                                                  : ((const float *) raw.data())[j];
            }
        }
        return out;
    }

  private:
    [[noreturn]] static void fail(const char * what) {
        fprintf(stderr, "embeddings: %s\n", what);
        exit(1);
    }
    FILE * file_;
    ggml_type type_ = GGML_TYPE_F32;
    size_t offset_ = 0;
    int n_embd_ = 0;
};
