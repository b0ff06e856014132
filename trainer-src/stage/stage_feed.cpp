// Feeding a stage: token ids into the head, hidden states into any stage.
//
// One call may carry more positions than a single decode takes (n_batch);
// such a call is split into consecutive decodes, and the hidden-state output
// of every part is copied out in order. A tail keeps the logits of the last
// part only, so sampling sees that part's rows. When a later part fails, the
// positions the call already added are removed again, so a failed feed leaves
// the sequence as it was.
//
// Every position is an output unless the caller asks for the last few only
// (qor_stage_feed_hidden_outputs): a tail taking a prompt needs the logits of
// its last position alone, and computing the others costs a vocabulary-wide
// product per position. A non-tail stage computes every row regardless
// (llama.cpp insists on it for hidden-state output) and copies out the last.

#include "stage/stage_impl.h"
#include "common/error_text.h"
#include "common/llama_handles.h"

#include "llama.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

// What one feed call puts into its batches.
struct feed_input {
    const int32_t * tokens = nullptr; // token input, or
    const float   * embd   = nullptr; // n rows of n_embd floats
};

void fill_batch(llama_batch & batch, const qor_stage_impl * st, const feed_input & in,
                int32_t seq_id, int32_t first, int32_t count, int32_t pos0, int32_t first_out) {
    if (in.tokens != nullptr) {
        std::memcpy(batch.token, in.tokens + first, (size_t) count * sizeof(int32_t));
    } else {
        std::memcpy(batch.embd, in.embd + (size_t) first * st->n_embd,
                    (size_t) count * st->n_embd * sizeof(float));
    }
    for (int32_t i = 0; i < count; ++i) {
        batch.pos[i]       = (int32_t) ((int64_t) pos0 + first + i); // in range: checked by the feed
        batch.n_seq_id[i]  = 1;
        batch.seq_id[i][0] = seq_id;
        // a context with hidden-state output computes every row anyway
        batch.logits[i]    = !st->tail || first + i >= first_out;
    }
    batch.n_tokens = count;
}

// Decodes n positions in parts of at most n_batch; the last n_out are
// outputs, whose hidden states are copied to out when out is non-null.
int32_t decode_positions(qor_stage_impl * st, const feed_input & in, int32_t seq_id, int32_t n,
                         int32_t pos0, int32_t n_out, float * out, char * err, size_t err_size) {
    const int32_t first_out = n - n_out;
    const int32_t part = std::min(n, st->n_batch);
    batch_holder holder(part, in.tokens ? 0 : st->n_embd, 1);
    llama_batch & batch = holder.get();
    st->n_rows = 0;

    int32_t done   = 0;
    int32_t result = 0;
    while (done < n) {
        const int32_t count = std::min(part, n - done);
        fill_batch(batch, st, in, seq_id, done, count, pos0, first_out);
        const int32_t rows = std::max(0, std::min(count, done + count - first_out));
        if (llama_decode(st->ctx, batch) != 0) {
            result = fail(err, err_size, "stage: decode failed");
            break;
        }
        if (out != nullptr && rows > 0) {
            const float * embd = llama_get_embeddings(st->ctx);
            if (embd == nullptr) {
                result = fail(err, err_size, "stage: no embeddings output");
                break;
            }
            // the rows before this part's went out with the earlier parts;
            // every row of the part is there, the wanted ones last
            const int32_t rows_before = std::max(0, done - first_out);
            std::memcpy(out + (size_t) rows_before * st->n_embd, embd + (size_t) (count - rows) * st->n_embd,
                        (size_t) rows * st->n_embd * sizeof(float));
        }
        st->n_rows = rows;
        done += count;
    }

    if (result != 0) {
        st->n_rows = 0;
        if (done > 0) {
            llama_memory_seq_rm(llama_get_memory(st->ctx), seq_id, pos0, -1);
        }
    }
    return result;
}

// The last position a sequence may hold. llama.cpp removes positions up to
// "the end" as [p0, INT32_MAX), so a token at INT32_MAX itself could never
// be removed again (the sequence would refuse every later feed), and it
// reads -1 as an empty cell.
constexpr int64_t kLastPosition = (int64_t) INT32_MAX - 1;

// Whether the feed's positions pos0 .. pos0 + n - 1 all lie in
// [0, kLastPosition]; the one check of the three feeds.
bool positions_fit(int32_t n, int32_t pos0) {
    return pos0 >= 0 && (int64_t) pos0 + n - 1 <= kLastPosition;
}

} // namespace

extern "C" int32_t qor_stage_feed_tokens(qor_stage st, int32_t seq_id, const int32_t * tokens, int32_t n,
                                         int32_t pos0, float * out, char * err, size_t err_size) {
    if (st == nullptr || st->ctx == nullptr) {
        return fail(err, err_size, "stage: no stage");
    }
    if (st->layer_from != 0 || st->tail) {
        return fail(err, err_size, "stage: token input needs a non-tail head stage");
    }
    if (n <= 0 || tokens == nullptr || out == nullptr || !positions_fit(n, pos0)) {
        return fail(err, err_size, "stage: bad feed arguments");
    }
    feed_input in;
    in.tokens = tokens;
    return decode_positions(st, in, seq_id, n, pos0, n, out, err, err_size);
}

extern "C" int32_t qor_stage_feed_hidden(qor_stage st, int32_t seq_id, const float * input, int32_t n,
                                         int32_t pos0, float * out, char * err, size_t err_size) {
    if (st == nullptr || st->ctx == nullptr) {
        return fail(err, err_size, "stage: no stage");
    }
    if (input == nullptr || n <= 0 || (out == nullptr && !st->tail) || !positions_fit(n, pos0)) {
        return fail(err, err_size, "stage: bad feed arguments");
    }
    feed_input in;
    in.embd = input;
    // the tail keeps its logits in the context for sampling
    return decode_positions(st, in, seq_id, n, pos0, n, st->tail ? nullptr : out, err, err_size);
}

extern "C" int32_t qor_stage_feed_hidden_outputs(qor_stage st, int32_t seq_id, const float * input, int32_t n,
                                                 int32_t pos0, int32_t n_out, float * out, char * err,
                                                 size_t err_size) {
    if (st == nullptr || st->ctx == nullptr) {
        return fail(err, err_size, "stage: no stage");
    }
    // a tail may ask for no outputs (a prompt chunk after which nothing is
    // sampled); a non-tail stage always hands on at least one row
    if (input == nullptr || n <= 0 || n_out < (st->tail ? 0 : 1) || n_out > n || (out == nullptr && !st->tail) ||
        !positions_fit(n, pos0)) {
        return fail(err, err_size, "stage: bad feed arguments");
    }
    feed_input in;
    in.embd = input;
    return decode_positions(st, in, seq_id, n, pos0, n_out, st->tail ? nullptr : out, err, err_size);
}
