// The command line of qor-stage-server.
#pragma once

#include <string>

struct ServerOptions {
    std::string model;
    int layer_from = -1; // required: missing stays negative and is a usage error
    int layer_to = -1;
    int port = 0;
    std::string host = "127.0.0.1";
    int threads = 4;
    int ctx = 8192;
    std::string model_hash; // empty: computed from the model file
};

extern const char * const kServerUsage;

// 0 when the options are usable; otherwise the exit status (2), after the
// usage text or "unknown arg: ..." went to standard error.
int parse_server_options(int argc, char ** argv, ServerOptions * out);
