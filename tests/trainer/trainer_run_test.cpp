// Runs and their summary, the stream that steps read, and the isolated
// evaluation's row rules.

#include "trainer_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>

namespace {

// Shares one adapter per test, made in SetUp, and leaves the shard to the test itself, because the
// rows are what most of these cases vary. TrainerFiles supplies the model and the paths.
class TrainerRun : public ::testing::Test, protected TrainerFiles {
protected:

    void SetUp() override { make_adapter(model, adapter, 2); }

    // Writes the shard before creating the trainer that is given its path. A failed creation is
    // recorded with EXPECT, since ASSERT cannot be used in a function that returns a value; the
    // null pointer still comes back, so callers assert on it before use.
    qor_trainer_ptr trainer_on(const std::string & shard_text, int steps = 3, int batch_size = 1) {
        write_file(shard, shard_text);
        const qor_trainer_spec spec = make_spec(model, adapter, shard, steps, batch_size);
        std::string error;
        qor_trainer_ptr t = create_trainer(spec, &error);
        EXPECT_TRUE(t) << error;
        return t;
    }
};

// No real-length lists are given here. Counting trailing pads (token 2) as filler leaves 4 and 2
// real tokens in the training rows and 3 in the evaluation row.
const char * k_small_shard =
    R"({"seq_len": 4, "pad_token": 2, "train": [[10, 11, 12, 13], [20, 21, 2, 2]], "eval": [[10, 11, 12, 2]]})";

// Collects what a run reports through its step callback. The vectors are never cleared, so one
// Recorder passed to two runs holds both in order; stop_after at 0 lets a run go to its end.
struct Recorder {
    std::vector<float> losses;
    std::vector<int32_t> steps;
    std::vector<int32_t> totals;
    int32_t stop_after = 0;
    static int32_t on_step(void * ud, int32_t step, int32_t total, float loss) {
        Recorder * r = (Recorder *) ud;
        r->losses.push_back(loss);
        r->steps.push_back(step);
        r->totals.push_back(total);
        // A non-zero answer stops the run. With stop_after = 1 the first report, step 1, already
        // returns 1, after its loss has been recorded.
        return r->stop_after != 0 && step >= r->stop_after ? 1 : 0;
    }
};

// Averages the half-open range [from, to), so (1, 6) takes five values. The 0.0 start makes the
// sum a double; to must be greater than from, or the division is by zero.
float mean(const std::vector<float> & v, size_t from, size_t to) {
    return (float) (std::accumulate(v.begin() + (ptrdiff_t) from, v.begin() + (ptrdiff_t) to, 0.0) / (double) (to - from));
}

TEST_F(TrainerRun, OnStepStopsTheRunAndTheSummaryIsStillFilled) {
    qor_trainer_ptr t = trainer_on(k_small_shard, 5);
    ASSERT_TRUE(t);
    Recorder rec;
    rec.stop_after = 1;
    qor_trainer_summary s;
    // All-ones bytes read as NaN in floating-point fields and -1 in signed integers, so a field
    // the stopped run failed to fill would not pass the checks below.
    memset(&s, 0xff, sizeof(s));
    // The result 1 means stopped by the callback, as distinct from 0 for a full run and -1 for a
    // failure.
    EXPECT_EQ(qor_trainer_run(t.get(), Recorder::on_step, &rec, &s), 1);
    ASSERT_EQ(rec.losses.size(), 1u);
    EXPECT_EQ(rec.totals[0], 5);
    EXPECT_EQ(s.losses_recorded, 1);
    EXPECT_EQ(s.steps_done, 1u);
    EXPECT_EQ(s.loss_head_mean, rec.losses[0]);
    EXPECT_EQ(s.loss_tail_mean, rec.losses[0]);
    EXPECT_GT(s.elapsed_seconds, 0.0);
    EXPECT_GT(s.signature.n_values, 0);
}

TEST_F(TrainerRun, HeadAndTailMeansAcrossRuns) {
    qor_trainer_ptr t = trainer_on(k_small_shard, 3);
    ASSERT_TRUE(t);
    float single = 0.0f;
    ASSERT_EQ(qor_trainer_step(t.get(), &single), 0);  // counted in steps_done, not recorded

    Recorder rec;
    qor_trainer_summary s = {};
    ASSERT_EQ(qor_trainer_run(t.get(), Recorder::on_step, &rec, &s), 0);
    EXPECT_EQ(s.losses_recorded, 3);
    // The single step counts here, 1 + 3, while losses_recorded above sees only the three steps of
    // the run.
    EXPECT_EQ(s.steps_done, 4u);
    EXPECT_FLOAT_EQ(s.loss_head_mean, mean(rec.losses, 0, 3));  // fewer than five: all of them
    EXPECT_FLOAT_EQ(s.loss_tail_mean, mean(rec.losses, 0, 3));

    ASSERT_EQ(qor_trainer_run(t.get(), Recorder::on_step, &rec, &s), 0);
    ASSERT_EQ(rec.losses.size(), 6u);
    // Step numbers start again at 1 in each run, whereas the loss history and steps_done carry on
    // across runs.
    EXPECT_EQ(rec.steps, (std::vector<int32_t> { 1, 2, 3, 1, 2, 3 }));
    EXPECT_EQ(rec.totals, (std::vector<int32_t> { 3, 3, 3, 3, 3, 3 }));
    EXPECT_EQ(s.losses_recorded, 6);
    EXPECT_EQ(s.steps_done, 7u);
    // Six losses are now on record and each mean takes five, so the head covers indices 0 to 4 and
    // the tail 1 to 5, sharing four of them.
    EXPECT_FLOAT_EQ(s.loss_head_mean, mean(rec.losses, 0, 5));
    EXPECT_FLOAT_EQ(s.loss_tail_mean, mean(rec.losses, 1, 6));
}

TEST_F(TrainerRun, NoRealTrainingTokensFailsTheFirstStep) {
    // The explicit lengths overrule what the rows contain: [5, 6] has no pads, yet -1 leaves it
    // out just as 0 leaves out the first row. Creation still succeeds, and the empty stream shows
    // only when a step asks for tokens.
    qor_trainer_ptr t = trainer_on(
        R"({"seq_len": 2, "pad_token": 2, "train": [[2, 2], [5, 6]], "train_real_len": [0, -1], "eval": [[5, 6]]})");
    ASSERT_TRUE(t);
    float loss = 0.0f;
    EXPECT_EQ(qor_trainer_step(t.get(), &loss), -1);
    qor_trainer_summary s = {};
    s.losses_recorded = 77;
    EXPECT_EQ(qor_trainer_run(t.get(), nullptr, nullptr, &s), -1);
    EXPECT_EQ(s.losses_recorded, 77) << "the summary is not touched on failure";
}

// A learning rate far too high sends the weights to infinity and NaN: the
// export refuses such an adapter, and the file it would replace stays.
TEST_F(TrainerRun, DivergedAdapterIsNotExported) {
    // The trainer is created directly because trainer_on has no parameter for the learning rate.
    write_file(shard, k_small_shard);
    std::string error;
    qor_trainer_ptr t = create_trainer(make_spec(model, adapter, shard, 1, 1, 1e38f), &error);
    ASSERT_TRUE(t) << error;
    const std::string out = dir.file("out.gguf"), fresh = dir.file("fresh.gguf");
    // Exporting before any step puts a good file at the path, whose hash then shows whether the
    // refused export touched it.
    ASSERT_EQ(qor_trainer_export(t.get(), out.c_str()), 0);
    const uint64_t before = file_hash(out);
    qor_adapter_signature sig = {};
    // sig.mean starts at 0, which is finite, so at least one step runs; the loop ends at the first
    // non-finite mean or after five steps. A step that diverges still returns 0, hence the look at
    // the signature.
    for (int step = 0; step < 5 && std::isfinite(sig.mean); ++step) {
        float loss = 0.0f;
        ASSERT_EQ(qor_trainer_step(t.get(), &loss), 0);
        ASSERT_EQ(qor_trainer_signature(t.get(), &sig), 0);
    }
    // Without this the refusals below would be tested on an adapter that is still finite.
    ASSERT_FALSE(std::isfinite(sig.mean)) << "the rate was expected to make the training diverge";

    EXPECT_EQ(qor_trainer_export(t.get(), out.c_str()), QOR_TRAINER_NOT_FINITE);
    EXPECT_EQ(file_hash(out), before);
    // A path with no file behind it must stay empty too: the refusal may not leave a partial file.
    EXPECT_EQ(qor_trainer_export(t.get(), fresh.c_str()), QOR_TRAINER_NOT_FINITE);
    EXPECT_FALSE(file_exists(fresh));
}

TEST_F(TrainerRun, NullLossPointers) {
    qor_trainer_ptr t = trainer_on(k_small_shard);
    ASSERT_TRUE(t);
    EXPECT_EQ(qor_trainer_step(t.get(), nullptr), -1);
    EXPECT_EQ(qor_trainer_eval(t.get(), nullptr), -1);
    EXPECT_EQ(qor_trainer_eval_isolated(t.get(), nullptr), -1);
    EXPECT_EQ(qor_trainer_signature(t.get(), nullptr), -1);
    EXPECT_EQ(qor_trainer_export(t.get(), nullptr), -1);
    // Unlike the calls above, a run accepts null for the callback, its user data and the summary,
    // and still completes.
    EXPECT_EQ(qor_trainer_run(t.get(), nullptr, nullptr, nullptr), 0);
}

// Builds a JSON array of consecutive token ids: row_of(3, 50) gives "[50, 51, 52]".
std::string row_of(int n, int first) {
    std::string s = "[";
    for (int k = 0; k < n; ++k) {
        s += (k ? ", " : "") + std::to_string(first + k);
    }
    return s + "]";
}

// Rows longer than the 64-position evaluation context are left out rather
// than handed to the decoder, whose batch-size assertion would end the process.
TEST_F(TrainerRun, IsolatedEvaluationRowRules) {
    const std::string long_row = row_of(100, 300), short_row = row_of(10, 50) ;
    const std::string pads = "[" + std::string("2, 2, 2, 2, 2, 2, 2, 2, 2, 2") + "]";
    // Evaluation rows are all 100 tokens wide to match seq_len, and only eval_real_len makes one
    // short. A row of real length 10 is therefore scored although its width exceeds 64, which
    // shows that the limit applies to real tokens.
    auto shard_with = [&](const std::string & eval, const std::string & real_len) {
        return "{\"seq_len\": 100, \"pad_token\": 2, \"train\": [" + long_row + "], \"eval\": [" + eval +
               "], \"eval_real_len\": [" + real_len + "]}";
    };
    float both = 0.0f, only_short = 0.0f, again = 0.0f;
    {
        qor_trainer_ptr t = trainer_on(shard_with(long_row + ", " + long_row, "100, 10"));
        ASSERT_TRUE(t);
        ASSERT_EQ(qor_trainer_eval_isolated(t.get(), &both), 0);
        // Scoring twice must give the identical value, so one evaluation may leave nothing behind
        // that alters the next.
        ASSERT_EQ(qor_trainer_eval_isolated(t.get(), &again), 0);
        EXPECT_EQ(both, again);
    }
    {
        qor_trainer_ptr t = trainer_on(shard_with(long_row, "10"));
        ASSERT_TRUE(t);
        ASSERT_EQ(qor_trainer_eval_isolated(t.get(), &only_short), 0);
    }
    // The row of 100 was left out of both the sum and the count; had it entered either, the mean
    // would differ from that of the short row alone.
    EXPECT_FLOAT_EQ(both, only_short);
    {
        qor_trainer_ptr t = trainer_on(shard_with(long_row, "100"));
        ASSERT_TRUE(t);
        EXPECT_EQ(qor_trainer_eval_isolated(t.get(), &again), -1) << "only a row too long to score";
    }
    {
        // A row of one token has no following token to predict and an empty row has none at all,
        // so neither offers a label.
        qor_trainer_ptr t = trainer_on(shard_with(long_row + ", " + long_row, "1, 0"));
        ASSERT_TRUE(t);
        EXPECT_EQ(qor_trainer_eval_isolated(t.get(), &again), -1) << "no row with a position to score";
    }
}

} // namespace
