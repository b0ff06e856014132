#pragma once
// The record behind a qor_stage handle.

#include "qor_trainer.h"
#include "stage/weight_lock.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct llama_model;
struct llama_context;
struct llama_vocab;
struct ggml_threadpool;
struct llama_token_data;

struct qor_stage_impl {
    // owned, freed by qor_stage_destroy (white-box tests read them as they are)
    llama_model       * model = nullptr;
    llama_context     * ctx   = nullptr; // restricted to the window
    ggml_threadpool   * pool  = nullptr; // computes ctx's graphs
    const llama_vocab * vocab = nullptr; // borrowed from model
    int32_t layer_from = 0;
    int32_t layer_to   = 0;              // resolved, in (layer_from, n_layer]
    int32_t n_layer    = 0;
    int32_t n_embd     = 0;
    bool    tail       = false;
    int32_t spin_us    = 0;              // how long pool's idle workers poll (qor_stage_spin)
    std::string model_path;              // the file the window's weights are mapped from
    std::unique_ptr<weight_lock> weights_locked; // qor_stage_lock_weights; null: not locked

    int32_t n_seq_ids  = 0;              // sequence ids the shared cache accepts: [0, n_seq_ids)
    int32_t n_batch    = 0;              // positions one decode takes
    int32_t n_rows     = 0;              // output rows of the most recent decode (0: none to sample)

    // the sampler's candidates, one per vocabulary entry, kept from call to
    // call so that a large vocabulary is not allocated afresh for every token
    std::vector<llama_token_data> candidates;
};
