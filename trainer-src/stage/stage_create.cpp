// Creation, release and the plain queries of a stage.

#include "stage/stage_impl.h"
#include "backend/backend_modules.h"
#include "common/compute_pool.h"
#include "common/error_text.h"
#include "files/model_check.h"

#include "llama.h"

#include <memory>
#include <string>

static constexpr int32_t default_n_ctx     = 4096;
static constexpr int32_t default_n_seq_max = 4;

// Holds a stage under construction: a failure releases what it holds.
struct stage_destroyer {
    void operator()(qor_stage_impl * st) const { qor_stage_destroy(st); }
};

static llama_model * load_stage_model(const char * path) {
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers    = 0;     // every layer stays on the CPU
    mp.no_prefetch     = true;  // touch mainly the pages of our own layers
    mp.use_extra_bufts = false; // repacking would copy every layer's weights
    return llama_model_load_from_file(path, mp);
}

extern "C" qor_stage qor_stage_create(const char * model_path, int32_t layer_from, int32_t layer_to,
                                      int32_t n_ctx, int32_t n_seq_max, int32_t n_threads,
                                      char * err, size_t err_size) {
    if (model_path == nullptr || model_path[0] == '\0') {
        fail(err, err_size, "stage: model path is empty");
        return nullptr;
    }
    if (layer_from < 0) {
        fail(err, err_size, "stage: layer_from is negative");
        return nullptr;
    }
    if (n_threads > max_n_threads) {
        fail(err, err_size, ("stage: n_threads is above " + std::to_string(max_n_threads)).c_str());
        return nullptr;
    }
    if (n_ctx <= 0)     n_ctx     = default_n_ctx;
    if (n_seq_max <= 0) n_seq_max = default_n_seq_max;
    if (n_threads <= 0) n_threads = default_n_threads;

    load_backends();

    // values llama.cpp would assert on are refused here, with the reason
    const std::string bad = check_model_file(model_path, /*vocab_only =*/ false);
    if (!bad.empty()) {
        fail(err, err_size, (std::string("stage: failed to load model: ") + model_path + ": " + bad).c_str());
        return nullptr;
    }
    std::unique_ptr<qor_stage_impl, stage_destroyer> st(new qor_stage_impl());
    st->model = load_stage_model(model_path);
    if (st->model == nullptr) {
        fail2(err, err_size, "stage: failed to load model: ", model_path);
        return nullptr;
    }
    st->model_path = model_path;
    st->n_layer = llama_model_n_layer(st->model);
    st->n_embd  = llama_model_n_embd(st->model);
    st->vocab   = llama_model_get_vocab(st->model);

    if (layer_to < 0) {
        layer_to = st->n_layer;
    }
    if (!(layer_from < layer_to && layer_to <= st->n_layer)) {
        fail(err, err_size, "stage: layer range is outside the model");
        return nullptr;
    }
    st->layer_from = layer_from;
    st->layer_to   = layer_to;
    st->tail       = layer_to == st->n_layer;

    llama_context_params cp = llama_context_default_params();
    cp.n_ctx            = (uint32_t) n_ctx;
    cp.n_seq_max        = (uint32_t) n_seq_max;
    cp.n_threads        = n_threads;
    cp.n_threads_batch  = n_threads;
    cp.stage_layer_from = layer_from;
    cp.stage_layer_to   = layer_to;
    cp.embeddings       = !st->tail;
    // the context size is the room of all sequences together, not n_ctx / n_seq_max each
    cp.kv_unified       = true;
    st->ctx = make_context_with_pool(st->model, cp, st->pool, default_stage_spin_us);
    if (st->ctx == nullptr) {
        fail(err, err_size, "stage: failed to create context");
        return nullptr;
    }
    st->spin_us = st->pool != nullptr ? pool_spin_us(default_stage_spin_us) : 0;
    st->n_seq_ids = (int32_t) llama_max_parallel_sequences(); // any id fits a unified cache
    st->n_batch   = (int32_t) llama_n_batch(st->ctx);
    return st.release();
}

extern "C" void qor_stage_destroy(qor_stage st) {
    if (st == nullptr) {
        return;
    }
    llama_free(st->ctx);  // each free takes a null
    free_compute_pool(st->pool);
    llama_model_free(st->model);
    delete st; // unlocks the weights, if they were locked
}

extern "C" void qor_stage_set_spin(qor_stage st, int32_t spin_us) {
    if (st != nullptr && st->pool != nullptr) {
        set_compute_pool_spin(st->pool, spin_us);
        st->spin_us = spin_us > 0 ? spin_us : 0;
    }
}

extern "C" int32_t qor_stage_spin(qor_stage st) { return st ? st->spin_us : 0; }

extern "C" int32_t qor_stage_n_embd(qor_stage st)     { return st ? st->n_embd : 0; }
extern "C" int32_t qor_stage_n_layer(qor_stage st)    { return st ? st->n_layer : 0; }
extern "C" int32_t qor_stage_layer_from(qor_stage st) { return st ? st->layer_from : 0; }
extern "C" int32_t qor_stage_layer_to(qor_stage st)   { return st ? st->layer_to : 0; }
extern "C" int32_t qor_stage_is_tail(qor_stage st)    { return st && st->tail ? 1 : 0; }

extern "C" int32_t qor_stage_n_vocab(qor_stage st) {
    return st && st->vocab ? llama_vocab_n_tokens(st->vocab) : 0;
}
