#pragma once
// The record behind a qor_trainer handle, and the helpers its parts share.

#include "qor_trainer.h"
#include "trainer/shard.h"
#include "files/platform/file_platform.h"
#include "common/llama_handles.h"

#include <string>
#include <vector>

struct qor_trainer {
    qor_trainer_spec spec = {};
    std::string adapter_path_copy;  // export reads the starting file again
    shard_data  shard;
    file_identity model_file;       // export never replaces the base model
    file_identity shard_file;       // or the shard
    uint32_t    n_ctx = 0;          // one window: seq_len * batch_size, rounded up to 256

    // Freed in the reverse order: the results and the adapter, then the
    // contexts, the pool they compute on, and the model last.
    llama_model_ptr        model;
    compute_pool_ptr       pool;      // computes the graphs of both contexts
    llama_context_ptr      ctx;       // the training context
    llama_context_ptr      eval_ctx;  // 64 positions, made on first use
    llama_adapter_lora_ptr adapter;
    ggml_opt_result_ptr    result_train;
    ggml_opt_result_ptr    result_eval;

    ggml_opt_optimizer_params opt_params = {};

    std::vector<int32_t> token_stream;  // real tokens of every training row, built by the first step
    uint64_t stream_cursor = 0;
    uint64_t steps_done    = 0;
    std::vector<float> loss_history;    // losses recorded by qor_trainer_run
};

// The optimisation dataset of `rows` (each at least n tokens): data token k,
// label token k + 1, the last label pad_token.
ggml_opt_dataset_ptr make_dataset(const shard_data & shard, const std::vector<token_row> & rows, int32_t n);

// The spec's thread count, 4 when not positive.
int32_t trainer_threads(const qor_trainer_spec & spec);
