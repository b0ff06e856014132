#pragma once
// The command line of qor-chat.

#include "qor_trainer.h"

#include <string>

struct ChatOptions {
    std::string model_path;
    std::string adapter_path;      // applied at start when given
    std::string tool_manual_path;  // its text joins the system message
    int32_t n_ctx        = 0;      // 0: the library's default
    int32_t n_threads    = 0;
    int32_t n_gpu_layers = 0;
    std::string chat_template;     // --template: a name, or the text of a template file; "" the model's own
    int32_t max_tokens   = 0;      // pieces of a reply at most; 0: the library's limit
    qor_chat_sampling sampling = { 0.7f, 0.8f, 20, 0.0f, 1.05f };
    bool verbose = false;          // let the backend's log through to stderr
};

extern const char * const kChatUsage;

// Fills *out from the arguments; false when --help was asked for. Throws
// cli::UsageError with a one-line reason on a usage error.
bool parse_chat_options(int argc, char ** argv, ChatOptions * out);
