// qor-train run: train, evaluating the per-token loss every --eval-every
// steps; the adapter written is the best of those evaluations (the starting
// adapter counts as step 0) unless --keep-last asks for the last one.

#include "commands.h"
#include "files/platform/file_platform.h"
#include "progress.h"
#include "run_watch.h"
#include "texts_input.h"
#include "qor_trainer.h"
#include "files/utf8_path.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Measured with rank-8 adapters on stories260K, 300 short stories, 100 and
// 400 steps of 4 rows, loss on 100 held-out stories: 1e-3 and 3e-3 diverge
// (1.76 -> 5.4 nats/token), 3e-4 is best for 100 steps but rises again by
// 400, 1e-4 is best for 400 steps but slow for 100; 2e-4 stays within 0.2
// nats/token of the best rate in both and diverged in no run. (On 12 stories
// every rate overfits. Generated models with random weights, 100 steps: 4
// layers of width 64 learn fastest at 1e-3, 8 layers of width 256 at 3e-4;
// a user fine-tunes trained models.)
constexpr float kDefaultLearningRate = 2e-4f;
constexpr int32_t kRisingWarn = 3;

// The first integer after "key": in the shard text, or `def`.
long long shard_value(const std::string & text, const char * key, long long def) {
    const size_t at = text.find(std::string("\"") + key + "\":");
    return at == std::string::npos ? def : atoll(text.c_str() + at + strlen(key) + 3);
}

double perplexity(float nats) {
    return std::exp((double) nats);
}

struct RunState {
    qor_trainer * trainer = nullptr;
    Progress * progress = nullptr;
    RunWatch * watch = nullptr;
    int32_t eval_every = 1;
    std::string best_path;
    bool keep_last = false;
    bool failed = false;
    bool stopped = false;
    bool warned = false;
    int32_t patience = 0;
};

bool evaluate(qor_trainer * t, int32_t step, EvalPoint & p) {
    p.step = step;
    return qor_trainer_eval_isolated(t, &p.per_token) == 0 && qor_trainer_eval(t, &p.window) == 0;
}

// One evaluation: printed, kept when best, with the warning and the stop.
bool record(RunState & s, const EvalPoint & p, int32_t total) {
    const RunWatch::Verdict v = s.watch->add(p);
    const char * label = p.step == 0 ? "eval before:" : p.step == total ? "eval after: " : "eval";
    if (p.step == 0 || p.step == total) {
        printf("%s per-token loss %.4f nats/token (perplexity %.2f), window loss %.4f (pads included)%s\n", label,
               p.per_token, perplexity(p.per_token), p.window, v.best && p.step > 0 ? " - best so far" : "");
    } else {
        printf("eval at step %d/%d: per-token loss %.4f, window loss %.4f%s\n", p.step, total, p.per_token, p.window,
               v.best ? " - best so far" : "");
    }
    if (v.best && !s.keep_last && qor_trainer_export(s.trainer, s.best_path.c_str()) != 0) {
        return false;
    }
    if (v.warn) {
        printf("warning: the per-token loss has risen for %d evaluations in a row (%.4f -> %.4f): the adapter is "
               "getting worse; a lower --lr, fewer steps or more texts may help\n",
               s.watch->rising(), s.watch->rise_from(), p.per_token);
        s.warned = true;
    }
    if (v.stop) {
        printf("stopping at step %d: no better per-token loss for %d evaluations (--patience %d)\n", p.step,
               s.patience, s.patience);
        s.stopped = true;
    }
    fflush(stdout);
    return true;
}

int32_t on_step(void * ud, int32_t step, int32_t total, float loss) {
    RunState & s = *(RunState *) ud;
    s.progress->update(step, total, loss);
    if (step % s.eval_every != 0 && step != total) {
        return 0;
    }
    s.progress->finish();
    EvalPoint p;
    if (!evaluate(s.trainer, step, p) || !record(s, p, total)) {
        s.failed = true;
        return 1;
    }
    return s.stopped ? 1 : 0;
}

} // namespace

const char k_run_usage[] =
    "run: trains for --steps steps (default: as prepared) of one window of --batch-size rows; every\n"
    "  --eval-every N steps (default: a tenth of the steps) it measures the per-token loss of the\n"
    "  shard's texts (each text scored on its own, pads excluded, in nats/token) and writes the\n"
    "  adapter of the best evaluation to --out (the starting adapter counts as step 0; --keep-last\n"
    "  writes the last one). The window loss (pads included) is the training windows' own measure.\n"
    "  A warning shows when the per-token loss has risen for 3 evaluations in a row; --patience K\n"
    "  stops after K evaluations without a better one. Default --lr 2e-4.\n";

int cmd_run(const Args & a, BackendLog & log) {
    const std::string model = a.text("--model"), adapter = a.text("--adapter");
    const std::string shard = a.text("--shard"), out = a.text("--out");
    // found before training, not after it (the export refuses them as well)
    if (same_file(out, model) || same_file(out, shard)) {
        return log.failure("qor-train", "--out is the same file as --model or --shard: " + out);
    }

    // steps and batch size as the shard was prepared for, unless given
    std::ifstream in(utf8_path(shard));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    qor_trainer_spec spec = {};
    spec.base_model_path = model.c_str();
    spec.adapter_in_path = adapter.c_str();
    spec.shard_path      = shard.c_str();
    spec.steps           = (int32_t) a.integer("--steps", shard_value(text, "steps", 0), 1, INT32_MAX);
    spec.batch_size      = (int32_t) a.integer("--batch-size", shard_value(text, "batch_size", 0), 1, INT32_MAX);
    spec.learning_rate   = a.number("--lr", kDefaultLearningRate);
    spec.adam_beta1      = a.number("--beta1", 0.9f);
    spec.adam_beta2      = a.number("--beta2", 0.999f);
    spec.adam_eps        = a.number("--eps", 1e-8f);
    spec.weight_decay    = a.number("--weight-decay", 0.0f);
    spec.n_threads       = (int32_t) a.integer("--threads", 4, 1, kMaxThreads);
    RunState state;
    state.eval_every = (int32_t) a.integer("--eval-every", spec.steps > 0 ? (spec.steps + 9) / 10 : 1, 1, INT32_MAX);
    state.patience   = (int32_t) a.integer("--patience", 0, 0, INT32_MAX);
    state.keep_last  = a.on("--keep-last");
    state.best_path  = temp_name_beside(out, "best");
    if (a.has("--log")) qor_trainer_set_log_file(a.text("--log").c_str());
    if (a.has("--stage-file")) qor_trainer_set_stage_file(a.text("--stage-file").c_str());

    char err[512] = "";
    qor_trainer * t = qor_trainer_create(&spec, err, sizeof(err));
    if (t == nullptr) return log.failure("qor-train", err);
    TempFile best_file(state.best_path);  // removed unless moved to --out

    RunWatch watch(kRisingWarn, state.patience);
    state.trainer = t;
    state.watch = &watch;
    int rc = 0;
    qor_trainer_summary summary = {};
    const long long window = (shard_value(text, "seq_len", 0) * spec.batch_size + 255) / 256 * 256;
    EvalPoint start;
    if (!evaluate(t, 0, start) || !record(state, start, spec.steps)) {
        rc = log.failure("qor-train", "evaluation before training failed");
    } else {
        Progress progress((uint64_t) window);  // its clock starts with the first step, not the evaluation
        state.progress = &progress;
        const int32_t ran = qor_trainer_run(t, on_step, &state, &summary);
        progress.finish();
        if (ran < 0) {
            rc = log.failure("qor-train", "a training step failed");
        } else if (state.failed) {
            rc = log.failure("qor-train", "evaluation during training failed (or the best adapter could not be "
                                          "written next to " + out + ")");
        } else {
            const qor_adapter_signature & s = summary.signature;
            printf("steps %llu in %.1f s, training loss %.4f -> %.4f (first/last five steps)\n",
                   (unsigned long long) summary.steps_done, summary.elapsed_seconds, summary.loss_head_mean,
                   summary.loss_tail_mean);
            printf("signature: mean %.6g std %.6g mean_abs %.6g mean_abs_b %.6g values %lld (after the last step)\n",
                   s.mean, s.std_dev, s.mean_abs, s.mean_abs_b, (long long) s.n_values);
            const EvalPoint & kept = state.keep_last ? watch.last() : watch.best();
            int32_t written;
            std::string why;  // of a failed move
            if (state.keep_last) {
                written = qor_trainer_export(t, out.c_str());
            } else {
                written = replace_keeping_permissions(state.best_path, out, why) ? 0 : -1;
            }
            if (written == QOR_TRAINER_NOT_FINITE) {
                rc = log.failure("qor-train", "the trained adapter holds NaN or infinite values (the training "
                                              "diverged; a lower --lr helps): " + out + " was not written");
            } else if (written != 0) {
                rc = log.failure("qor-train", "cannot write the adapter: " + out + (why.empty() ? "" : ": " + why));
            } else {
                printf("wrote %s: the adapter of step %d, per-token loss %.4f nats/token (perplexity %.2f), "
                       "window loss %.4f (pads included)\n",
                       out.c_str(), kept.step, kept.per_token, perplexity(kept.per_token), kept.window);
                if (state.keep_last && watch.best().step != kept.step) {
                    printf("note: step %d had the best per-token loss, %.4f\n", watch.best().step,
                           watch.best().per_token);
                } else if (kept.step == 0) {
                    printf("note: no step improved on the starting adapter; it was written unchanged\n");
                }
            }
        }
    }
    qor_trainer_destroy(t);
    return rc;
}
