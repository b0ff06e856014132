#pragma once
// The record behind a qor_chat handle and the helpers the chat files share.

#include "qor_trainer.h"

#include "llama.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// One message of the conversation.
struct chat_msg {
    std::string role;    // "system", "user" or "assistant"
    std::string content;
};

struct qor_chat_impl {
    // owned, freed by qor_chat_destroy (white-box tests read and replace them)
    llama_model        * model   = nullptr;
    llama_adapter_lora * adapter = nullptr; // null when none is attached
    llama_context      * ctx     = nullptr; // its memory holds the conversation
    llama_sampler      * sampler = nullptr; // lives as long as the session
    ggml_threadpool    * pool    = nullptr; // computes ctx's graphs
    const llama_vocab  * vocab   = nullptr; // borrowed from model

    std::string arch;           // "general.architecture", "" when absent
    std::string identity;       // the system text naming the model
    std::string chat_template;  // the model's default template, "" when none
    std::string tool_manual;    // appended to the system text

    std::vector<chat_msg> history; // element 0 is the system message
    std::string rendered;          // what the memory holds, as text: last prompt + trimmed reply

    int32_t n_ctx  = 0;      // as the context reports it
    int32_t n_past = 0;      // memory positions filled
    bool    primed = false;  // a reply has completed since creation or reset
    std::atomic<bool> stop_requested{false};

    int32_t     gpu_layers_requested = 0;
    int32_t     gpu_layers_offloaded = 0;
    std::string gpu_device;
};

// The two architectures whose prompts may be rendered as ChatML without a
// template of their own (compared whole: "qwen3moe" is not one of them).
bool is_chatml_arch(const std::string & arch);

// identity, or a generic text when it is empty, then "\n\n" and the tool
// manual when there is one.
std::string effective_system(const qor_chat_impl * chat);

// Back to the freshly created state: empty memory, fresh sampler history,
// the system message alone, not primed, no stop pending.
void reset_session(qor_chat_impl * chat);

// The whole conversation `msgs` as one prompt ending in the assistant's
// generation prompt. False when neither the template nor the ChatML
// fallback can render it.
bool render_prompt(const qor_chat_impl * chat, const std::vector<chat_msg> & msgs, std::string & prompt);

// Feeds n tokens at positions pos0.. in slices of the context's batch size,
// asking for logits on the very last token only. False when a decode fails.
bool decode_tokens(qor_chat_impl * chat, const llama_token * tokens, int32_t n, int32_t pos0);
