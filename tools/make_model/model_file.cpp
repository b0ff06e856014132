/*
 * Builds a GGUF model in memory and writes it to disk. load_vocab opens a vocabulary file for its
 * metadata, and write_model_file takes that context in ModelFile together with the options, the
 * arch and the encoded tensors. It fills a fresh context in order: hyperparameters, tokenizer
 * keys, an optional chat template, then the tensors. The context refers to the caller's tensor
 * bytes, so these have to stay alive until write_gguf_file returns.
 */
#include "model_file.h"
#include "files/gguf_output.h"

#include <cstdio>
#include <stdexcept>

namespace {

bool starts_with(const std::string & s, const char * prefix) {
    return s.rfind(prefix, 0) == 0;
}

// Every tokenizer.* key of the vocabulary file, except its chat templates:
// a model has a template only when one is asked for.
void copy_tokenizer(gguf_context * out, const gguf_context * vocab) {
    // Filtered on a scratch copy: vocab is const, and out already holds general.* and arch keys
    // that the removal would take away.
    gguf_context_ptr keys(gguf_init_empty());
    gguf_set_kv(keys.get(), vocab);
    std::vector<std::string> drop;
    for (int64_t i = 0; i < gguf_get_n_kv(keys.get()); ++i) {
        const std::string key = gguf_get_key(keys.get(), i);
        if (!starts_with(key, "tokenizer.") || starts_with(key, "tokenizer.chat_template")) {
            drop.push_back(key);
        }
    }
    // Removal waits until the scan is over, since taking out a key shifts the indices of the keys
    // behind it.
    for (const std::string & key : drop) {
        gguf_remove_key(keys.get(), key.c_str());
    }
    gguf_set_kv(out, keys.get());
}

// Needs options with the defaults resolved; a head_dim, n_head_kv or n_ff still at 0 would be
// written as 0.
void set_hparams(gguf_context * out, const ModelOptions & opt, const ArchInfo & arch, int64_t n_vocab) {
    const std::string a = arch.name;
    const uint32_t head_dim = (uint32_t) opt.head_dim;

    gguf_set_val_str(out, "general.architecture", arch.name);
    gguf_set_val_str(out, "general.name", opt.name.empty() ? arch.default_name : opt.name.c_str());
    gguf_set_val_u32(out, "general.file_type", file_type_of(opt.type));
    gguf_set_val_u32(out, "general.quantization_version", GGML_QNT_VERSION);

    // Each key gets the arch name as prefix, as in "llama.block_count". The head size is written
    // out because it need not be n_embd / n_head: width 64 with 4 heads and --head-dim 32 gives
    // 32, not 16.
    const struct { const char * key; uint32_t value; } u32s[] = {
        { "context_length",           (uint32_t) opt.n_ctx },
        { "embedding_length",         (uint32_t) opt.n_embd },
        { "block_count",              (uint32_t) opt.n_layer },
        { "feed_forward_length",      (uint32_t) opt.n_ff },
        { "attention.head_count",     (uint32_t) opt.n_head },
        { "attention.head_count_kv",  (uint32_t) opt.n_head_kv },
        { "attention.key_length",     head_dim },
        { "attention.value_length",   head_dim },
        { "rope.dimension_count",     head_dim },
        { "vocab_size",               (uint32_t) n_vocab },
    };
    for (const auto & kv : u32s) {
        gguf_set_val_u32(out, (a + "." + kv.key).c_str(), kv.value);
    }
    gguf_set_val_f32(out, (a + ".rope.freq_base").c_str(), arch.rope_freq_base);
    gguf_set_val_f32(out, (a + ".attention.layer_norm_rms_epsilon").c_str(), arch.rms_eps);
}

} // namespace

gguf_context_ptr load_vocab(const std::string & path) {
    gguf_init_params params = { /*no_alloc =*/ true, /*ctx =*/ nullptr };
    gguf_context_ptr vocab(gguf_init_from_file(path.c_str(), params));
    if (!vocab) {
        throw std::runtime_error("cannot read vocabulary file '" + path + "' as GGUF");
    }
    const int64_t id = gguf_find_key(vocab.get(), "tokenizer.ggml.tokens");
    // The type is tested before the length, so a single value stored under this key is refused as
    // well.
    if (id < 0 || gguf_get_kv_type(vocab.get(), id) != GGUF_TYPE_ARRAY || gguf_get_arr_n(vocab.get(), id) == 0) {
        throw std::runtime_error("vocabulary file '" + path + "' has no tokenizer.ggml.tokens");
    }
    return vocab;
}

// Expects a context that passed load_vocab, because the key index is used without a check for -1.
int64_t vocab_size(const gguf_context * vocab) {
    return (int64_t) gguf_get_arr_n(vocab, gguf_find_key(vocab, "tokenizer.ggml.tokens"));
}

void write_model_file(const ModelFile & model) {
    gguf_context_ptr out(gguf_init_empty());
    set_hparams(out.get(), model.opt, model.arch, vocab_size(model.vocab));
    copy_tokenizer(out.get(), model.vocab);
    if (model.chat_template) {
        gguf_set_val_str(out.get(), "tokenizer.chat_template", model.chat_template->c_str());
    }

    // tensor descriptions only; the data stays in model.tensors
    ggml_init_params params = { ggml_tensor_overhead() * (model.tensors.size() + 1), nullptr, /*no_alloc =*/ true };
    // With no_alloc the context holds only tensor headers, so its size follows from the number of
    // tensors, plus one to spare.
    ggml_context_ptr meta(ggml_init(params));
    for (const TensorData & t : model.tensors) {
        ggml_tensor * tensor = t.n_dims == 1
            ? ggml_new_tensor_1d(meta.get(), t.type, t.ne[0])
            : ggml_new_tensor_2d(meta.get(), t.type, t.ne[0], t.ne[1]);
        ggml_set_name(tensor, t.name.c_str());
        gguf_add_tensor(out.get(), tensor);
        gguf_set_tensor_data(out.get(), t.name.c_str(), t.bytes.data());
    }

    std::string reason;
    if (!write_gguf_file(out.get(), model.opt.out_path, reason)) {
        throw std::runtime_error("cannot write '" + model.opt.out_path + "': " + reason);
    }
}
