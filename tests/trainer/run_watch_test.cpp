// qor-train run's bookkeeping of its evaluations: the best one, the warning
// after three rises in a row, and --patience.

#include "run_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Expect {
    int32_t best_step;
    int32_t warn_at;  // step of the warning, -1: none
    int32_t stop_at;  // step of the stop, -1: none
};

Expect replay(const std::vector<float> & losses, int32_t patience) {
    RunWatch w(3, patience);
    Expect e { -1, -1, -1 };
    for (size_t i = 0; i < losses.size(); ++i) {
        EvalPoint p;
        p.step = (int32_t) i * 10;
        p.per_token = losses[i];
        const RunWatch::Verdict v = w.add(p);
        if (v.warn && e.warn_at < 0) e.warn_at = p.step;
        if (v.stop) {
            e.stop_at = p.step;
            break;
        }
    }
    e.best_step = w.best().step;
    return e;
}

TEST(RunWatch, BestWarningAndPatience) {
    const struct { std::vector<float> losses; int32_t patience; Expect want; } cases[] = {
        { { 2.0f, 1.5f, 1.0f, 0.8f }, 0, { 30, -1, -1 } },             // falling: the last is best
        { { 2.0f, 1.0f, 1.2f, 1.5f, 2.5f, 4.0f }, 0, { 10, 40, -1 } },  // three rises after step 10
        { { 2.0f, 1.0f, 1.2f, 1.1f, 1.3f, 1.4f }, 0, { 10, -1, -1 } },  // a dip resets the rise count
        { { 2.0f, 1.0f, 1.2f, 1.1f, 1.3f, 0.9f }, 4, { 50, -1, -1 } },  // a new best in time
        { { 2.0f, 1.0f, 1.2f, 1.1f, 1.3f, 0.9f }, 2, { 10, -1, 30 } },  // patience 2 runs out first
        { { 1.0f, 1.1f, 1.2f }, 0, { 0, -1, -1 } },                     // training never beat the start
        { { 1.0f, 1.0f, 1.0f }, 2, { 0, -1, 20 } },                     // equal is no improvement
    };
    for (const auto & c : cases) {
        const Expect got = replay(c.losses, c.patience);
        EXPECT_EQ(got.best_step, c.want.best_step);
        EXPECT_EQ(got.warn_at, c.want.warn_at);
        EXPECT_EQ(got.stop_at, c.want.stop_at);
    }
}

} // namespace
