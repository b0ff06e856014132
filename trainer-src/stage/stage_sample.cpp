// Drawing a token from the tail's logits.

#include "stage/stage_impl.h"
#include "common/error_text.h"
#include "common/llama_handles.h"
#include "common/sampler_chain.h"

#include "llama.h"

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
    const llama_sampler_ptr chain(make_sampler_chain(settings, llama_vocab_n_tokens(st->vocab)));
    // llama_sampler_sample also records the drawn token in the chain
    const llama_token token = llama_sampler_sample(chain.get(), st->ctx, index);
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
