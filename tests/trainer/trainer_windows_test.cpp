// The windows a step trains on and the datapoints of the grouped
// evaluation, on a trainer record built by hand.

#include "trainer/trainer_windows.h"
#include "trainer/loss_history.h"

#include <gtest/gtest.h>

namespace {

TEST(TrainerWindows, StreamWrapsAroundTheWindow) {
    qor_trainer tr;
    tr.n_ctx = 256;
    tr.shard.pad_token = 0;
    tr.shard.train = { token_row(50, 7), { 1, 2, 3, 0, 0 } };
    tr.shard.train_real_len = { 50, 0 };
    for (int k = 0; k < 50; ++k) tr.shard.train[0][k] = k + 1;
    tr.shard.train.push_back(token_row(60, 0));
    tr.shard.train_real_len.push_back(50);
    for (int k = 0; k < 60; ++k) tr.shard.train[2][k] = 51 + k;  // only the first 50 are real

    build_token_stream(&tr);
    ASSERT_EQ(tr.token_stream.size(), 100u);
    for (int k = 0; k < 100; ++k) ASSERT_EQ(tr.token_stream[k], k + 1);

    const token_row first = next_window(&tr);
    ASSERT_EQ(first.size(), 256u);
    for (int k = 0; k < 256; ++k) EXPECT_EQ(first[k], k % 100 + 1) << k;  // twice, then the first 56
    EXPECT_EQ(tr.stream_cursor, 256u);
    const token_row second = next_window(&tr);
    EXPECT_EQ(second[0], 57);  // stream token 56
}

TEST(TrainerWindows, EvalGroupsAreJoinedCutAndPadded) {
    qor_trainer tr;
    tr.n_ctx = 6;
    tr.spec.batch_size = 2;
    tr.shard.pad_token = 9;
    tr.shard.eval = { { 1, 2, 9 }, { 3, 4, 5 }, { 6, 9, 9 }, { 7, 8, 9 }, { 0, 0, 0 } };
    tr.shard.eval_real_len = {};  // from trailing pads: 2, 3, 1, 2, 3
    const std::vector<token_row> points = eval_points(&tr);
    ASSERT_EQ(points.size(), 3u);
    EXPECT_EQ(points[0], (token_row { 1, 2, 3, 4, 5, 9 }));
    EXPECT_EQ(points[1], (token_row { 6, 7, 8, 9, 9, 9 }));
    EXPECT_EQ(points[2], (token_row { 0, 0, 0, 9, 9, 9 }));

    tr.n_ctx = 4;  // cut at the window
    EXPECT_EQ(eval_points(&tr)[0], (token_row { 1, 2, 3, 4 }));
}

TEST(TrainerWindows, MeansOfFewOrNone) {
    EXPECT_EQ(mean_of({}, 0, 0), 0.0f);
    EXPECT_FLOAT_EQ(mean_of({ 1.0f, 2.0f, 4.0f }, 0, 3), 7.0f / 3.0f);
}

} // namespace
