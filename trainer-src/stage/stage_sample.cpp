// Drawing a token from the tail's logits.

#include "stage/stage_impl.h"
#include "common/error_text.h"
#include "common/llama_handles.h"
#include "common/sampler_chain.h"
#include "stage/greedy_choice.h"

#include "llama.h"

#include <cstring>

// True when the chain is llama.cpp's greedy stage alone.
static bool greedy_only(llama_sampler * chain) {
    return llama_sampler_chain_n(chain) == 1 &&
           std::strcmp(llama_sampler_name(llama_sampler_chain_get(chain, 0)), "greedy") == 0;
}

// What llama_sampler_sample does for a chain on the CPU, with the stage's
// own candidate array in place of one allocated per call; the chain is
// thrown away after the call, so the drawn token is not recorded in it.
static llama_token apply_chain(qor_stage st, llama_sampler * chain, const float * logits, int32_t n_vocab) {
    if (greedy_only(chain)) {
        return first_largest(logits, n_vocab);
    }
    st->candidates.resize((size_t) n_vocab);
    for (llama_token t = 0; t < n_vocab; ++t) {
        st->candidates[(size_t) t] = llama_token_data{t, logits[t], 0.0f};
    }
    llama_token_data_array cur = {st->candidates.data(), st->candidates.size(), -1, false};
    llama_sampler_apply(chain, &cur);
    if (cur.selected < 0 || cur.selected >= (int64_t) cur.size) {
        return LLAMA_TOKEN_NULL;
    }
    return cur.data[cur.selected].id;
}

// Samples row `index` of the most recent decode; -1 is its last row.
static int32_t sample_row(qor_stage st, int32_t index, const qor_chat_sampling * settings,
                          int32_t * token_out, char * err, size_t err_size) {
    if (st == nullptr || st->ctx == nullptr) {
        return fail(err, err_size, "stage: no stage");
    }
    if (!st->tail) {
        return fail(err, err_size, "stage: only a tail stage samples");
    }
    // llama.cpp aborts on a row it does not hold, so a row outside the
    // last decode (or sampling before any feed) is refused here.
    if (token_out == nullptr || st->n_rows == 0 || index < -1 || index >= st->n_rows) {
        return fail(err, err_size, "stage: bad sample arguments");
    }
    const int32_t n_vocab = llama_vocab_n_tokens(st->vocab);
    const float * logits = llama_get_logits_ith(st->ctx, index);
    if (logits == nullptr) {
        return fail(err, err_size, "stage: bad sample arguments");
    }
    const llama_sampler_ptr chain(make_sampler_chain(settings, n_vocab));
    const llama_token token = apply_chain(st, chain.get(), logits, n_vocab);
    if (token == LLAMA_TOKEN_NULL) {
        return fail(err, err_size, "stage: the sampler chose no token");
    }
    *token_out = token;
    return 0;
}

extern "C" int32_t qor_stage_sample(qor_stage st, int32_t seq_id, const qor_chat_sampling * settings,
                                    int32_t * token_out, char * err, size_t err_size) {
    (void) seq_id;
    return sample_row(st, -1, settings, token_out, err, err_size);
}

extern "C" int32_t qor_stage_sample_at(qor_stage st, int32_t seq_id, int32_t index,
                                       const qor_chat_sampling * settings, int32_t * token_out,
                                       char * err, size_t err_size) {
    (void) seq_id;
    return sample_row(st, index, settings, token_out, err, err_size);
}
