#include "trainer/trainer_windows.h"

void build_token_stream(qor_trainer * tr) {
    const shard_data & s = tr->shard;
    for (size_t i = 0; i < s.train.size(); ++i) {
        const size_t n = real_length(s.train, s.train_real_len, s.pad_token, i);
        tr->token_stream.insert(tr->token_stream.end(), s.train[i].begin(), s.train[i].begin() + (ptrdiff_t) n);
    }
}

token_row next_window(qor_trainer * tr) {
    const uint64_t len = tr->token_stream.size();
    token_row window(tr->n_ctx);
    for (uint32_t k = 0; k < tr->n_ctx; ++k) {
        window[k] = tr->token_stream[(size_t) ((tr->stream_cursor + k) % len)];
    }
    tr->stream_cursor += tr->n_ctx;
    return window;
}

std::vector<token_row> eval_points(const qor_trainer * tr) {
    const shard_data & s = tr->shard;
    const size_t group = (size_t) tr->spec.batch_size;
    std::vector<token_row> points;
    for (size_t first = 0; first < s.eval.size(); first += group) {
        token_row point;
        point.reserve(tr->n_ctx);
        for (size_t i = first; i < s.eval.size() && i < first + group && point.size() < tr->n_ctx; ++i) {
            const size_t n = real_length(s.eval, s.eval_real_len, s.pad_token, i);
            for (size_t k = 0; k < n && point.size() < tr->n_ctx; ++k) {
                point.push_back(s.eval[i][k]);
            }
        }
        point.resize(tr->n_ctx, s.pad_token);
        points.push_back(std::move(point));
    }
    return points;
}
