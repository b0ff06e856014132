// Helpers for the chat tests: model files, sessions, a scripted sampler that
// makes replies deterministic, and adapter and model files made at run time.
#pragma once

#include "chat/chat_impl.h"
#include "model_paths.h"
#include "qor_handles.h"
#include "scratch_dir.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// Runs qor-make-model; true when it succeeded.
bool make_model(const std::vector<std::string> & args);

// A session made with greedy sampling unless settings are given; fails the
// current test (and returns null) when creation fails.
qor_chat_ptr open_chat(const std::string & path, int32_t n_ctx = 0, const qor_chat_sampling * settings = nullptr);

qor_chat_sampling greedy_sampling();

// Edits made while copying a GGUF file.
struct GgufEdit {
    std::string arch;                          // new architecture name ("" keeps it)
    std::vector<std::string> drop;             // keys left out
    std::vector<std::pair<std::string, std::string>> set_str; // keys set or replaced
    std::vector<std::pair<std::string, std::vector<int32_t>>> set_i32_arr;
};
void copy_gguf(const std::string & src, const std::string & dst, const GgufEdit & edit);

// A LoRA adapter for the base model: rank-`rank` F32 pairs on every
// attn_q/attn_v weight, random values of size `magnitude` from `seed`.
void write_lora_adapter(const std::string & base_model, const std::string & out,
                        uint32_t seed, float magnitude = 0.05f, int rank = 4);

// Replaces the session's sampler chain with a script: it emits `tokens` in
// order, then `then` forever (LLAMA_TOKEN_NULL: the end-of-text token).
// `on_step(i)` runs before the i-th draw.
struct ScriptedSampler {
    std::vector<llama_token> tokens;
    llama_token then = LLAMA_TOKEN_NULL;
    std::function<void(size_t)> on_step;
    size_t  drawn    = 0;
    int32_t accepted = 0;

    void install(qor_chat_impl * chat);
    // Installs a script that emits `piece` (one token) forever: a reply that
    // never ends by itself.
    void install_repeating(qor_chat_impl * chat, const std::string & piece);
};

// Token helpers on the session's vocabulary.
llama_token single_token(const qor_chat_impl * chat, const std::string & text); // text must be one token
llama_token token_by_name(const qor_chat_impl * chat, const std::string & name); // e.g. "<0xE2>"
int32_t count_tokens(const qor_chat_impl * chat, const std::string & text);      // no BOS, specials parsed

// Collects the pieces a reply streams; stop_at > 0 answers "stop" on that piece.
struct PieceLog {
    std::vector<std::string> pieces;
    int stop_at = 0;
    std::function<void(size_t)> on_piece;  // runs for piece i before answering
    static int32_t callback(void * user_data, const char * piece, int32_t len);
    std::string joined() const;
};

// Tokens the dependency decoded since reset_decoded: in prompt batches and
// one by one. Both wait for the last decode first, which the counters take
// in only once it is waited for.
struct Decoded { int32_t prompt, single; };
void reset_decoded(qor_chat_impl * chat);
Decoded decoded(qor_chat_impl * chat);

// Sends and expects the result; returns the message on failure.
int32_t send(qor_chat_impl * chat, const char * text, PieceLog * log, std::string * err = nullptr);

// The next-token logits after feeding `text` to a freshly reset session.
std::vector<float> next_logits(qor_chat_impl * chat, const std::string & text);

// The ChatML text of a conversation with the assistant prompt at its end.
std::string chatml(const std::vector<chat_msg> & msgs);
