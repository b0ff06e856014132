// The command line of qor-stage-server.
#pragma once

#include "server_limits.h"

#include <string>

struct ServerOptions {
    std::string model;
    int layer_from = -1; // required: missing stays negative and is a usage error
    int layer_to = -1;
    int port = 0;
    std::string host = "127.0.0.1";
    int threads = 4;
    int ctx = 8192;
    int spin_us = -1; // how long idle compute threads poll between FEEDs; negative: the library's default
    std::string model_hash; // empty: computed from the model file
    std::string key_file;   // empty: HELLO needs no access key
    bool timing = false;    // a TIMING line with the compute time after each computed FEED
    bool mlock = false;     // lock the window's weights in RAM (qor_stage_lock_weights); failing to is fatal
    ServerLimits limits;
};

// More compute threads than this is a typing error, not a machine.
constexpr int kMaxServerThreads = 512;

extern const char * const kServerUsage;

// 0 when the options are usable; otherwise the exit status (2), after the
// usage text, "unknown arg: ..." or "bad value for ..." went to standard error.
int parse_server_options(int argc, char ** argv, ServerOptions * out);
