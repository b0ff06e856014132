// The optimisation dataset the steps and the grouped evaluation feed the
// training context.

#include "trainer/trainer_impl.h"

ggml_opt_dataset_ptr make_dataset(const shard_data & shard, const std::vector<token_row> & rows, int32_t n) {
    const int64_t ndata = (int64_t) rows.size();
    ggml_opt_dataset_ptr dataset(
        ggml_opt_dataset_init(GGML_TYPE_I32, GGML_TYPE_I32, n, n, ndata, /*ndata_shard =*/ 1));
    if (n <= 0) {
        return dataset;
    }
    int32_t * data   = (int32_t *) ggml_opt_dataset_data(dataset.get())->data;
    int32_t * labels = (int32_t *) ggml_opt_dataset_labels(dataset.get())->data;
    for (int64_t i = 0; i < ndata; ++i) {
        const token_row & row = rows[(size_t) i];
        int32_t * d = data + i * n;
        int32_t * l = labels + i * n;
        for (int32_t k = 0; k < n; ++k) {
            d[k] = row[(size_t) k];
        }
        for (int32_t k = 0; k + 1 < n; ++k) {
            l[k] = row[(size_t) k + 1];
        }
        l[n - 1] = shard.pad_token;
    }
    return dataset;
}
