// Text generation through a chain of stage servers: the head window runs in
// this process, every later window on its server, the tail samples.
#pragma once

#include "chain_link.h"
#include "qor_trainer.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct PipelineOptions {
    std::string model;
    std::int32_t head_to = 0;        // the head window is [0, head_to)
    std::vector<Endpoint> stages;    // in chain order; the last is the tail
    std::string prompt;
    int max_tokens = 64;
    qor_chat_sampling sampling = {0.0f, 0.8f, 20, 0.0f, 1.05f}; // greedy unless told otherwise
    std::string model_hash;          // empty: computed from the model file
    int threads = 4;
    int ctx = 4096;
    int prompt_chunk = 64;           // prompt positions per FEED, in flight (fewer where a FEED would pass
                                     // 1 MiB); 1: one position per FEED as before
    int spin_us = -1;                // the head window's idle compute threads; negative: the library's default
    bool mlock = false;              // lock the head window's weights in RAM; failing to is an error
    LinkSettings link;
    std::string key_file;            // the stages' access key, read at the start; empty: none
};

struct PipelineResult {
    std::vector<std::int32_t> tokens; // generated, without the prompt
    std::string text;
    std::size_t prompt_tokens = 0;    // the prompt's positions
    double prompt_seconds = 0;        // from the prompt's first decode to the tail's token after it
                                      // (the model's hash, load and the greetings before it not counted)
    int reconnects = 0;               // summed over the chain
    // generation after the first token: seconds spent in the head window's
    // compute ([0]) and waiting for each server's OUT ([1 + k]), summed over
    // the steps (their count is tokens.size() - 1)
    std::vector<double> step_seconds;
};

// How a prompt of `positions` is cut for chunks of at most `chunk`: the
// first chunks are smaller, chunk / 8 (at least 2) doubling up to chunk, so
// that each fits what a fresh TCP connection may send in one round trip
// while its congestion window grows from 10 segments, and the windows down
// the chain start computing sooner; then chunk each. Below 2: one position
// each. The sizes add up to `positions`.
std::vector<std::size_t> prompt_chunk_sizes(std::size_t positions, std::size_t chunk);

// Called with each generated token and its text as soon as the tail chose it.
using TokenSink = std::function<void(std::int32_t token, const std::string & piece)>;

// False with a one-line message when the chain is broken or a server stays
// unreachable.
bool run_pipeline(const PipelineOptions & opt, const TokenSink & sink, PipelineResult * result, std::string * error);
