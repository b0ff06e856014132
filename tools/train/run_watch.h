#pragma once
// The evaluations of a training run: which one was best, whether the loss
// keeps rising, and when to stop for lack of progress.

#include <cstdint>

struct EvalPoint {
    int32_t step = 0;           // 0: before training
    float   per_token = 0.0f;   // isolated loss, pads excluded (nats/token)
    float   window = 0.0f;      // loss of the training windows, pads included
};

class RunWatch {
public:
    // rising_warn: evaluations in a row with a higher loss than the one
    // before that earn a warning; patience: evaluations in a row without a
    // new best after which the run stops (0: never).
    RunWatch(int32_t rising_warn, int32_t patience) : rising_warn_(rising_warn), patience_(patience) {}

    struct Verdict {
        bool best = false;   // the best so far (the first evaluation is)
        bool warn = false;   // the loss has risen rising_warn times in a row, just now
        bool stop = false;   // patience ran out
    };
    Verdict add(const EvalPoint & p);

    const EvalPoint & best() const { return best_; }
    const EvalPoint & last() const { return last_; }
    int32_t rising() const { return rising_; }
    // the loss before the current rise began
    float rise_from() const { return rise_from_; }
    int32_t since_best() const { return since_best_; }

private:
    int32_t   rising_warn_;
    int32_t   patience_;
    int32_t   count_ = 0;
    int32_t   rising_ = 0;
    int32_t   since_best_ = 0;
    EvalPoint best_;
    EvalPoint last_;
    float     rise_from_ = 0.0f;
};
