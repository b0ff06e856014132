// Feeding token lists into the session's context.

#include "chat/chat_impl.h"
#include "common/llama_handles.h"

#include <algorithm>

bool decode_tokens(qor_chat_impl * chat, const llama_token * tokens, int32_t n, int32_t pos0) {
    const int32_t n_batch = (int32_t) llama_n_batch(chat->ctx);
    for (int32_t first = 0; first < n; first += n_batch) {
        const int32_t count = std::min(n_batch, n - first);
        batch_holder holder(count, 0, 1);
        llama_batch & batch = holder.get();
        for (int32_t i = 0; i < count; ++i) {
            batch.token[i]     = tokens[first + i];
            batch.pos[i]       = pos0 + first + i;
            batch.n_seq_id[i]  = 1;
            batch.seq_id[i][0] = 0;
            batch.logits[i]    = first + i == n - 1; // only the next token is sampled
        }
        batch.n_tokens = count;
        if (llama_decode(chat->ctx, batch) != 0) {
            return false;
        }
    }
    return true;
}
