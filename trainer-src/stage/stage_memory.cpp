// Rolling a stage's sequences back.

#include "stage/stage_impl.h"

#include "llama.h"

// llama.cpp asserts on a sequence id it does not hold; -1 (every
// sequence) is its own and passes through.
static bool seq_ok(const qor_stage_impl * st, int32_t seq_id) {
    return seq_id >= -1 && seq_id < st->n_seq_ids;
}

extern "C" void qor_stage_clear_seq(qor_stage st, int32_t seq_id) {
    if (st == nullptr || st->ctx == nullptr || !seq_ok(st, seq_id)) {
        return;
    }
    llama_memory_seq_rm(llama_get_memory(st->ctx), seq_id, -1, -1);
}

extern "C" void qor_stage_seq_rm(qor_stage st, int32_t seq_id, int32_t p0, int32_t p1) {
    if (st == nullptr || st->ctx == nullptr || !seq_ok(st, seq_id)) {
        return;
    }
    llama_memory_seq_rm(llama_get_memory(st->ctx), seq_id, p0, p1);
}
