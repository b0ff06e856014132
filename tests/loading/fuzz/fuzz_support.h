#pragma once
// What the load-path fuzz targets share: the input written to a file (the
// loaders read paths), a quiet backend, and one short use of what loaded.

#include <cstddef>
#include <cstdint>
#include <string>

// Writes the input to this process's scratch file and returns its path: a
// file in a folder of the process's own under TMPDIR, removed at exit.
const std::string & input_file(const uint8_t * data, size_t size);

// Silences the backend's log and loads the CPU backend, once.
void quiet_backend();

struct llama_context;
struct llama_model;
struct llama_vocab;

// A context of 16 positions on one thread: small enough for every input.
llama_context * small_context(llama_model * model);

// Tokenises a short text with special tokens on and turns the tokens back
// into text, as shard preparation and the chat engine do.
void tokenize_round_trip(const llama_vocab * vocab);

// Creates a small context on the model and decodes two tokens through it.
void decode_two_tokens(llama_model * model);
