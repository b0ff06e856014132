#include "reference.h"

#include "backend/backend_modules.h"

#include <algorithm>
#include <cstdio>

namespace {

llama_model_ptr load(const std::string & path, WeightLayout layout, bool vocab_only, bool mlock = false) {
    load_backends();
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    mp.use_extra_bufts = layout == WeightLayout::repacked;
    mp.vocab_only = vocab_only;
    if (mlock) {
        mp.load_mode = LLAMA_LOAD_MODE_MMAP_MLOCK;
    }
    return llama_model_ptr(llama_model_load_from_file(path.c_str(), mp));
}

} // namespace

llama_model_ptr load_model(const std::string & path, WeightLayout layout) {
    return load(path, layout, false);
}

llama_model_ptr load_vocab(const std::string & path) {
    return load(path, WeightLayout::repacked, true);
}

void quiet_llama_logs() {
    llama_log_set(
        [](ggml_log_level level, const char * text, void *) {
            if (level == GGML_LOG_LEVEL_ERROR) {
                std::fputs(text, stderr);
            }
        },
        nullptr);
}

ReferenceModel::ReferenceModel(const std::string & path, const ReferenceParams & params)
    : model_(load(path, params.layout, false, params.mlock)) {
    if (!model_) {
        return;
    }
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = static_cast<uint32_t>(params.n_ctx);
    // a prompt the context holds goes in one decode when asked (llama.cpp
    // aborts a decode of more than n_batch tokens)
    cp.n_batch = std::max(cp.n_batch, cp.n_ctx);
    cp.n_seq_max = static_cast<uint32_t>(params.n_seq_max);
    cp.kv_unified = params.kv_unified;
    cp.n_threads = cp.n_threads_batch = params.n_threads;
    cp.cb_eval = params.cb_eval;
    cp.cb_eval_user_data = params.cb_eval_data;
    ctx_.reset(llama_init_from_model(model_.get(), cp));
}

const llama_vocab * ReferenceModel::vocab() const {
    return llama_model_get_vocab(model_.get());
}

int ReferenceModel::n_vocab() const {
    return llama_vocab_n_tokens(vocab());
}

std::vector<llama_token> ReferenceModel::tokenize(const std::string & text) const {
    std::vector<llama_token> tokens(text.size() + 8);
    const int n = llama_tokenize(vocab(), text.c_str(), static_cast<int32_t>(text.size()), tokens.data(),
                                 static_cast<int32_t>(tokens.size()), /*add_special =*/ true, /*parse_special =*/ true);
    tokens.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return tokens;
}

bool ReferenceModel::decode(const llama_token * tokens, int n, int pos, bool all_rows) {
    llama_batch batch = llama_batch_init(n, 0, 1);
    for (int i = 0; i < n; ++i) {
        batch.token[i] = tokens[i];
        batch.pos[i] = pos + i;
        batch.n_seq_id[i] = 1;
        batch.seq_id[i][0] = 0;
        batch.logits[i] = all_rows || i + 1 == n;
    }
    batch.n_tokens = n;
    const int rc = llama_decode(ctx_.get(), batch);
    llama_batch_free(batch);
    return rc == 0;
}

const float * ReferenceModel::logits(int row) const {
    return llama_get_logits_ith(ctx_.get(), row);
}

llama_token ReferenceModel::argmax(int row) const {
    const float * l = logits(row);
    return static_cast<llama_token>(std::max_element(l, l + n_vocab()) - l);
}

GreedyRun ReferenceModel::greedy(const std::vector<llama_token> & prompt, int max_tokens, const GreedyOptions & o) {
    GreedyRun run;
    if (!ok() || prompt.empty()) {
        return run;
    }
    llama_memory_clear(llama_get_memory(ctx_.get()), true);
    const int nv = n_vocab();
    auto keep = [&](int row) {
        if (o.keep_logits) {
            const float * l = logits(row);
            run.logits.emplace_back(l, l + nv);
        }
    };
    const int n_prompt = static_cast<int>(prompt.size());
    std::vector<int> sizes = o.chunk_sizes;
    if (sizes.empty()) {
        const int chunk = o.chunk > 0 ? o.chunk : n_prompt;
        for (int done = 0; done < n_prompt; done += chunk) {
            sizes.push_back(std::min(chunk, n_prompt - done));
        }
    }
    int first = 0;
    for (const int size : sizes) {
        const int n = std::min(size, n_prompt - first);
        if (n <= 0) {
            break;
        }
        if (!decode(prompt.data() + first, n, first, o.keep_logits)) {
            return run;
        }
        for (int row = 0; o.keep_logits && row < n; ++row) {
            keep(row);
        }
        first += n;
    }
    int pos = n_prompt;
    for (int i = 0; i < max_tokens; ++i) {
        const llama_token next = argmax();
        if (o.stop_at_eog && llama_vocab_is_eog(vocab(), next)) {
            break;
        }
        if (o.on_token) {
            o.on_token(i, next);
        }
        run.tokens.push_back(next);
        if (!decode(&next, 1, pos++)) {
            return run;
        }
        keep(-1);
    }
    run.ok = true;
    return run;
}
