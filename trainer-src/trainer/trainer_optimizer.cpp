// The training context's optimiser and the tensors it trains.

#include "trainer/trainer_optimizer.h"
#include "trainer/lora_pairs.h"

#include "llama.h"

bool optimizer_values_valid(const qor_trainer_spec & s) {
    const auto in_unit = [](float v) { return v >= 0.0f && v <= 1.0f; };
    return s.learning_rate > 0.0f && in_unit(s.adam_beta1) && in_unit(s.adam_beta2) && s.adam_eps >= 0.0f &&
           in_unit(s.weight_decay);
}

int64_t mark_adapter_trainable(llama_adapter_lora * adapter) {
    int64_t n_trainable = 0;
    for (const llama_adapter_lora_pair & p : lora_pairs(adapter)) {
        ggml_set_param(p.a);
        ggml_set_param(p.b);
        n_trainable += ggml_nelements(p.a) + ggml_nelements(p.b);
    }
    return n_trainable;
}

// The parameter filter: marks none of the base model's own tensors
// trainable, so only the adapter's tensors, marked above, are trained.
static bool reject_all_filter(const ggml_tensor *, void *) {
    return false;
}

void init_optimizer(qor_trainer * tr) {
    tr->opt_params = ggml_opt_get_default_optimizer_params(nullptr);
    tr->opt_params.adamw.alpha = tr->spec.learning_rate;
    tr->opt_params.adamw.beta1 = tr->spec.adam_beta1;
    tr->opt_params.adamw.beta2 = tr->spec.adam_beta2;
    tr->opt_params.adamw.eps   = tr->spec.adam_eps;
    tr->opt_params.adamw.wd    = tr->spec.weight_decay;

    llama_opt_params lopt = {};
    lopt.n_ctx_train     = tr->n_ctx;
    lopt.param_filter    = reject_all_filter;
    lopt.param_filter_ud = nullptr;
    lopt.get_opt_pars    = ggml_opt_get_constant_optimizer_params;
    lopt.get_opt_pars_ud = &tr->opt_params;
    lopt.optimizer_type  = GGML_OPT_OPTIMIZER_TYPE_ADAMW;
    llama_opt_init(tr->ctx.get(), tr->model.get(), lopt);
}
