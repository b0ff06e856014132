// Locking a stage's weights in memory.

#include "stage/stage_impl.h"
#include "common/error_text.h"
#include "stage/weight_lock.h"
#include "stage/weight_ranges.h"

#include <string>

extern "C" int32_t qor_stage_lock_weights(qor_stage st, char * err, size_t err_size) {
    if (st == nullptr) {
        return fail(err, err_size, "stage: no stage");
    }
    if (st->weights_locked) {
        return 0;
    }
    return without_exceptions(-1, "stage: out of memory", "stage: failed to lock the weights in memory: ", err,
                              err_size, [&]() -> int32_t {
        std::string error;
        std::vector<tensor_extent> tensors;
        if (!read_tensor_extents(st->model_path, tensors, error)) {
            return fail2(err, err_size, "stage: failed to lock the weights in memory: ", error.c_str());
        }
        const std::vector<byte_range> ranges =
            window_byte_ranges(tensors, st->layer_from, st->layer_to, st->n_layer, weight_lock::page_size());
        st->weights_locked = weight_lock::acquire(st->model_path, ranges, error);
        if (!st->weights_locked) {
            return fail2(err, err_size, "stage: failed to lock the weights in memory: ", error.c_str());
        }
        return 0;
    });
}

extern "C" int64_t qor_stage_locked_bytes(qor_stage st) {
    return st != nullptr && st->weights_locked ? (int64_t) st->weights_locked->bytes() : 0;
}
