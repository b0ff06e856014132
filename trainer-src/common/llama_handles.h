#pragma once
// Owning holders for the llama.cpp and ggml objects the library makes: an
// object is freed when its holder goes, on every path, and a record that
// holds several frees them in the reverse order of its members.
//
// llama.cpp's own llama-cpp.h and ggml-cpp.h give the holders of models,
// contexts, samplers, adapters, gguf and ggml contexts; the ones below are
// made in the same manner for what those headers leave out.

#include "common/compute_pool.h"

#include "ggml-cpp.h"
#include "ggml-opt.h"
#include "llama-cpp.h"

#include <memory>

struct ggml_opt_result_deleter {
    void operator()(ggml_opt_result_t result) const { ggml_opt_result_free(result); }
};
struct ggml_opt_dataset_deleter {
    void operator()(ggml_opt_dataset_t dataset) const { ggml_opt_dataset_free(dataset); }
};
struct compute_pool_deleter {
    void operator()(ggml_threadpool * pool) const { free_compute_pool(pool); }
};

typedef std::unique_ptr<ggml_opt_result, ggml_opt_result_deleter>   ggml_opt_result_ptr;
typedef std::unique_ptr<ggml_opt_dataset, ggml_opt_dataset_deleter> ggml_opt_dataset_ptr;
// A compute pool must outlive the contexts that compute on it: a record
// declares it before them.
typedef std::unique_ptr<ggml_threadpool, compute_pool_deleter>      compute_pool_ptr;

// A batch of llama_batch_init, freed with the holder.
class batch_holder {
public:
    batch_holder(int32_t n_tokens, int32_t embd, int32_t n_seq_max)
        : batch_(llama_batch_init(n_tokens, embd, n_seq_max)) {}
    ~batch_holder() { llama_batch_free(batch_); }
    batch_holder(const batch_holder &) = delete;
    batch_holder & operator=(const batch_holder &) = delete;

    llama_batch & get() { return batch_; }

private:
    llama_batch batch_;
};
