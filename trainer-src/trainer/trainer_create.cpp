// Trainer creation and release.

#include "trainer/trainer_impl.h"
#include "backend/backend_modules.h"
#include "trainer/diagnostics.h"
#include "trainer/trainer_optimizer.h"
#include "common/compute_pool.h"
#include "common/error_text.h"
#include "files/model_check.h"

#include "llama.h"

#include <memory>
#include <new>
#include <stdexcept>
#include <string>

int32_t trainer_threads(const qor_trainer_spec & spec) {
    return spec.n_threads > 0 ? spec.n_threads : default_n_threads;
}

// Every id the trainer may feed or score must be a token of the model: an id
// outside the vocabulary would index past the embeddings or the output
// scores, and a -1 label corrupts the optimiser's label buffer.
static const char * check_shard_tokens(const shard_data & shard, const llama_model * model) {
    const int32_t n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(model));
    if (shard.pad_token < 0 || shard.pad_token >= n_vocab) {
        return "shard pad_token is outside the model vocabulary";
    }
    for (const auto * split : { &shard.train, &shard.eval }) {
        for (const token_row & row : *split) {
            for (int32_t t : row) {
                if (t < 0 || t >= n_vocab) {
                    return "shard has a token id outside the model vocabulary";
                }
            }
        }
    }
    return nullptr;
}

static llama_model * load_base_model(const char * path) {
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    // Repacked CPU weights (e.g. Q4_0 on AVX2) lack operations the backward
    // pass needs, and the backend would abort in the first step.
    mp.use_extra_bufts = false;
    return llama_model_load_from_file(path, mp);
}

static llama_context_params training_context_params(uint32_t n_ctx, int32_t n_threads) {
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx           = n_ctx;
    cp.n_batch         = n_ctx;
    cp.n_ubatch        = n_ctx;
    cp.n_threads       = n_threads;
    cp.n_threads_batch = n_threads;
    cp.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_DISABLED;
    cp.type_k          = GGML_TYPE_F32;
    cp.type_v          = GGML_TYPE_F32;
    return cp;
}

// Reports a failure of creation; what it built so far goes with its holder.
static qor_trainer * give_up(char * err, size_t err_size, const std::string & msg) {
    fail(err, err_size, msg.c_str());
    return nullptr;
}

static qor_trainer * create_trainer(const qor_trainer_spec * spec, char * err, size_t err_size) {
    if (spec == nullptr || spec->base_model_path == nullptr || spec->adapter_in_path == nullptr ||
        spec->shard_path == nullptr) {
        fail(err, err_size, "spec is missing base_model_path / adapter_in_path / shard_path");
        return nullptr;
    }
    if (spec->steps <= 0 || spec->batch_size <= 0) {
        fail(err, err_size, "spec steps and batch_size must be positive");
        return nullptr;
    }
    if (!optimizer_values_valid(*spec)) {
        fail(err, err_size, "spec optimizer values out of range: learning_rate > 0, adam_beta1, adam_beta2 and "
                            "weight_decay in [0, 1], adam_eps >= 0");
        return nullptr;
    }
    if (spec->n_threads > max_n_threads) {
        fail(err, err_size, ("n_threads is above " + std::to_string(max_n_threads)).c_str());
        return nullptr;
    }
    if (qor_log_file_set()) {
        qor_log_begin_create();
    }

    std::unique_ptr<qor_trainer> tr(new qor_trainer());
    tr->spec = *spec;
    tr->adapter_path_copy = spec->adapter_in_path;
    tr->model_file = identify_file(spec->base_model_path);
    tr->shard_file = identify_file(spec->shard_path);
    // The caller's path texts are read during creation only; keep no pointer to them.
    tr->spec.base_model_path = nullptr;
    tr->spec.adapter_in_path = nullptr;
    tr->spec.shard_path      = nullptr;

    std::string error;
    if (!load_shard(spec->shard_path, tr->shard, error)) {
        return give_up(err, err_size, error);
    }

    load_backends();
    std::string bad = check_model_file(spec->base_model_path, /*vocab_only =*/ false);
    if (!bad.empty()) {
        return give_up(err, err_size, std::string("failed to load base model: ") + spec->base_model_path + ": " + bad);
    }
    tr->model.reset(load_base_model(spec->base_model_path));
    if (tr->model == nullptr) {
        return give_up(err, err_size, std::string("failed to load base model: ") + spec->base_model_path);
    }
    if (const char * bad = check_shard_tokens(tr->shard, tr->model.get())) {
        return give_up(err, err_size, bad);
    }

    // One window is one context: seq_len * batch_size, rounded up to the
    // backend's multiple of 256. A length of 0 would make the backend pick
    // the model's own (possibly huge) length.
    const uint64_t window = (uint64_t) tr->shard.seq_len * (uint64_t) spec->batch_size;
    const uint64_t n_ctx  = (window + 255) / 256 * 256;
    if (n_ctx == 0 || n_ctx > UINT32_MAX) {
        return give_up(err, err_size, "context length after padding does not match datapoint length");
    }
    tr->n_ctx = (uint32_t) n_ctx;

    ggml_threadpool * pool = nullptr;
    tr->ctx.reset(make_context_with_pool(tr->model.get(), training_context_params(tr->n_ctx, trainer_threads(*spec)),
                                         pool));
    tr->pool.reset(pool);
    if (tr->ctx == nullptr) {
        return give_up(err, err_size, "failed to create llama context");
    }
    if (llama_n_ctx(tr->ctx.get()) != tr->n_ctx) {
        return give_up(err, err_size, "context length after padding does not match datapoint length");
    }

    bad = check_adapter_file(spec->adapter_in_path);
    if (!bad.empty()) {
        return give_up(err, err_size, std::string("failed to load adapter: ") + spec->adapter_in_path + ": " + bad);
    }
    tr->adapter.reset(llama_adapter_lora_init(tr->model.get(), spec->adapter_in_path));
    if (tr->adapter == nullptr) {
        return give_up(err, err_size, std::string("failed to load adapter: ") + spec->adapter_in_path);
    }
    llama_adapter_lora * adapters[] = { tr->adapter.get() };
    float scale = 1.0f;
    if (llama_set_adapters_lora(tr->ctx.get(), adapters, 1, &scale) != 0) {
        return give_up(err, err_size, "failed to attach adapter to context");
    }
    if (mark_adapter_trainable(tr->adapter.get()) == 0) {
        return give_up(err, err_size, "adapter has no trainable tensors");
    }

    init_optimizer(tr.get());

    tr->result_train.reset(ggml_opt_result_init());
    tr->result_eval.reset(ggml_opt_result_init());
    return tr.release();
}

// No exception leaves the library: a shard too large for the memory (read
// whole, as every step draws from all of it) becomes the call's failure, and
// what creation built so far goes with its holders.
extern "C" qor_trainer * qor_trainer_create(const qor_trainer_spec * spec, char * err, size_t err_size) {
    return without_exceptions<qor_trainer *>(nullptr, "out of memory while creating the trainer",
                                             "trainer creation failed: ", err, err_size,
                                             [&] { return create_trainer(spec, err, err_size); });
}

extern "C" void qor_trainer_destroy(qor_trainer * tr) {
    // the holders free what the record owns, in the reverse order of its members
    delete tr;
}
