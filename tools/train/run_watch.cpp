#include "run_watch.h"

RunWatch::Verdict RunWatch::add(const EvalPoint & p) {
    Verdict v;
    if (count_ == 0 || p.per_token < best_.per_token) {
        best_ = p;
        since_best_ = 0;
        v.best = true;
    } else {
        ++since_best_;
    }
    if (count_ > 0 && p.per_token > last_.per_token) {
        if (rising_++ == 0) rise_from_ = last_.per_token;
    } else {
        rising_ = 0;
    }
    v.warn = rising_warn_ > 0 && rising_ == rising_warn_;
    v.stop = patience_ > 0 && since_best_ >= patience_;
    last_ = p;
    ++count_;
    return v;
}
