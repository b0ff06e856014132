#pragma once
// The optimiser of the training context: which tensors it trains (the
// adapter's A and B, none of the base model's own) and its AdamW values.

#include "trainer/trainer_impl.h"

// The ranges the backend's AdamW step asserts on (NaN fails them too): out of
// range, the first step would end the host process.
bool optimizer_values_valid(const qor_trainer_spec & spec);

// Marks the A and B tensors of every pair of the adapter trainable; returns
// how many values they hold together.
int64_t mark_adapter_trainable(llama_adapter_lora * adapter);

// Sets up AdamW with the trainer's settings on the training context, over the
// tensors marked trainable alone.
void init_optimizer(qor_trainer * tr);
