#include "common/sampler_chain.h"

#include "llama.h"

#include <chrono>

static constexpr int32_t penalty_last_n = 64;

qor_chat_sampling default_sampling() {
    qor_chat_sampling s;
    s.temp           = 0.7f;
    s.top_p          = 0.8f;
    s.top_k          = 20;
    s.min_p          = 0.0f;
    s.penalty_repeat = 1.05f;
    return s;
}

static uint32_t clock_seed() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count();
    return (uint32_t) ((uint64_t) ns & 0xffffffffu);
}

llama_sampler * make_sampler_chain(const qor_chat_sampling * settings, int32_t n_vocab) {
    const qor_chat_sampling s = settings ? *settings : default_sampling();
    llama_sampler * chain = llama_sampler_chain_init(llama_sampler_chain_default_params());

    // Comparisons are written so that NaN switches a stage off.
    const bool penalty_on = settings == nullptr || (s.penalty_repeat != 1.0f && s.penalty_repeat > 0.0f);
    if (penalty_on) {
        llama_sampler_chain_add(chain, llama_sampler_init_penalties(n_vocab, penalty_last_n, s.penalty_repeat, 0.0f, 0.0f));
    }
    if (s.top_k > 0) {
        llama_sampler_chain_add(chain, llama_sampler_init_top_k(s.top_k));
    }
    if (s.top_p > 0.0f && s.top_p < 1.0f) {
        llama_sampler_chain_add(chain, llama_sampler_init_top_p(s.top_p, 1));
    }
    if (s.min_p > 0.0f) {
        llama_sampler_chain_add(chain, llama_sampler_init_min_p(s.min_p, 1));
    }
    if (s.temp > 0.0f) {
        llama_sampler_chain_add(chain, llama_sampler_init_temp(s.temp));
        llama_sampler_chain_add(chain, llama_sampler_init_dist(clock_seed()));
    } else {
        llama_sampler_chain_add(chain, llama_sampler_init_greedy());
    }
    return chain;
}
