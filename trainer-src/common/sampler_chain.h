#pragma once
// The sampler chain built from a qor_chat_sampling record. The stage engine
// builds one per sample call; the chat engine keeps one for its session.

#include "qor_trainer.h"

#include <cstdint>

struct llama_sampler;

// The settings used when a caller passes no record.
qor_chat_sampling default_sampling();

// Builds, in order: repetition penalty (last 64 tokens), top-k, top-p, min-p,
// then temperature with a clock-seeded random draw, or greedy. A null record
// means the defaults with the penalty always on. The caller frees the chain
// with llama_sampler_free.
llama_sampler * make_sampler_chain(const qor_chat_sampling * settings, int32_t n_vocab);
