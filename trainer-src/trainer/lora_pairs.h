#pragma once
// The A/B tensor pairs of a loaded LoRA adapter, in the adapter's own order,
// through the accessor our llama.cpp patch set adds.

#include "llama-qor-lora.h"

#include <vector>

std::vector<llama_adapter_lora_pair> lora_pairs(const llama_adapter_lora * adapter);
