// qor-train eval: the per-token loss of a file of texts (each scored on its
// own, pads excluded) under the bare model and under an adapter, so a user
// can see whether the adapter helps on texts it was not trained on.

#include "commands.h"
#include "fresh_adapter.h"
#include "texts_input.h"
#include "qor_trainer.h"
#include "files/utf8_path.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Positions scored by the per-token loss: each row predicts all but its
// first token.
long long scored_tokens(const std::string & shard_text) {
    const size_t at = shard_text.find("\"eval_real_len\":");
    if (at == std::string::npos) return 0;
    long long n = 0;
    const char * p = shard_text.c_str() + shard_text.find('[', at) + 1;
    while (*p && *p != ']') {
        char * end = nullptr;
        const long v = strtol(p, &end, 10);
        if (end == p) {
            ++p;
            continue;
        }
        if (v > 1) n += v - 1;
        p = end;
    }
    return n;
}

// The per-token loss of the shard's texts with one adapter.
bool per_token_loss(const std::string & model, const std::string & adapter, const std::string & shard, int32_t threads,
                    float & loss, std::string & error) {
    qor_trainer_spec spec = {};
    spec.base_model_path = model.c_str();
    spec.adapter_in_path = adapter.c_str();
    spec.shard_path      = shard.c_str();
    spec.steps           = 1;
    spec.batch_size      = 1;
    spec.learning_rate   = 1e-3f;  // no step is taken
    spec.adam_beta1      = 0.9f;
    spec.adam_beta2      = 0.999f;
    spec.n_threads       = threads;
    char err[512] = "";
    qor_trainer * t = qor_trainer_create(&spec, err, sizeof(err));
    if (t == nullptr) {
        error = err;
        return false;
    }
    const bool ok = qor_trainer_eval_isolated(t, &loss) == 0;
    qor_trainer_destroy(t);
    if (!ok) error = "evaluation failed (no text of two or more tokens)";
    return ok;
}

void print_loss(const char * who, float loss) {
    printf("%-17s per-token loss %.4f nats/token (perplexity %.2f)\n", who, loss, std::exp((double) loss));
}

} // namespace

const char k_eval_usage[] =
    "eval: the per-token loss (each text scored on its own, pads excluded) of --texts under the bare\n"
    "  model and, with --adapter, under the adapter; the last line is\n"
    "  \"isolated loss X nats/token over N tokens (perplexity P)\" for the adapter (or the bare model).\n";

int cmd_eval(const Args & a, BackendLog & log) {
    const std::string model = a.text("--model");
    const int32_t threads = (int32_t) a.integer("--threads", 4, 1, kMaxThreads);
    std::string error;

    TempFile texts(temp_name("eval-texts"));
    if (!prepare_texts(a, model, texts.path, error)) return log.failure("qor-train", error);
    TempFile shard(temp_name("eval-shard"));
    char err[512] = "";
    if (qor_prepare_shard(model.c_str(), texts.path.c_str(), shard.path.c_str(), 1, 1, 1, err, sizeof(err)) != 0) {
        return log.failure("qor-train", err);
    }
    std::ifstream in(utf8_path(shard.path));
    const long long tokens = scored_tokens(std::string((std::istreambuf_iterator<char>(in)),
                                                       std::istreambuf_iterator<char>()));

    // the bare model: an adapter whose B matrices are zero changes nothing
    TempFile none(temp_name("no-adapter"));
    fresh_adapter_options o;
    o.model_path = model;
    o.out_path = none.path;
    o.rank = 1;
    if (!make_fresh_adapter(o, error)) return log.failure("qor-train", error);
    float bare = 0.0f;
    if (!per_token_loss(model, none.path, shard.path, threads, bare, error)) return log.failure("qor-train", error);
    print_loss("bare model:", bare);

    float loss = bare;
    if (a.has("--adapter")) {
        if (!per_token_loss(model, a.text("--adapter"), shard.path, threads, loss, error)) {
            return log.failure("qor-train", error);
        }
        print_loss("with the adapter:", loss);
        printf("the adapter %s the loss by %.4f nats/token (%.1f%%)\n", loss <= bare ? "lowers" : "RAISES",
               std::fabs(bare - loss), 100.0 * std::fabs(bare - loss) / (bare > 0 ? bare : 1));
    }
    printf("isolated loss %.4f nats/token over %lld tokens (perplexity %.2f)\n", loss, tokens,
           std::exp((double) loss));
    return 0;
}
