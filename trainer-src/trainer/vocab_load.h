#pragma once
// The vocabulary of a base model, as the texts and shard preparations load
// it, and the length bound it gives a text of few tokens.

#include <cstddef>
#include <string>

struct llama_model;
struct llama_vocab;

// Loads the model's vocabulary only, after the checks that keep llama.cpp
// from aborting on a damaged file. Null on failure; `bad` then holds the
// reason the checks found ("" when the load itself failed).
llama_model * load_vocab(const char * model_path, std::string & bad);

// The most bytes a text of `max_tokens` tokens can hold: max_tokens times the
// longest token. The SentencePiece and byte-level BPE tokenizers do not
// shrink the text before splitting it, so a longer text needs more tokens;
// other tokenizers normalise (merge blanks, strip accents) and give no such
// bound: INT32_MAX then (what llama_tokenize can take).
size_t max_text_bytes(const llama_vocab * vocab, size_t max_tokens);
