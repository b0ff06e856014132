#pragma once
// What the steps and the grouped evaluation feed the training context:
// windows of n_ctx tokens cut from the training token stream, and
// evaluation rows joined in groups of batch_size.

#include "trainer/trainer_impl.h"

// Appends the real tokens of every training row, in row order.
void build_token_stream(qor_trainer * tr);

// The n_ctx tokens from stream_cursor on, wrapping around the stream as
// often as needed; advances stream_cursor by n_ctx. The stream must not be
// empty.
token_row next_window(qor_trainer * tr);

// One datapoint per group of batch_size evaluation rows: their real tokens,
// cut at n_ctx, filled up to n_ctx with pad_token.
std::vector<token_row> eval_points(const qor_trainer * tr);
