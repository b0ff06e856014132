/*
 * Calls the accessor twice: without a buffer for the count, then to fill a vector that size.
 */
#include "trainer/lora_pairs.h"

std::vector<llama_adapter_lora_pair> lora_pairs(const llama_adapter_lora * adapter) {
    std::vector<llama_adapter_lora_pair> pairs((size_t) llama_adapter_lora_get_pairs(adapter, nullptr, 0));
    llama_adapter_lora_get_pairs(adapter, pairs.data(), (int32_t) pairs.size());
    return pairs;
}
