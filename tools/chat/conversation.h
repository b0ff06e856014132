#pragma once
// The conversation loop of qor-chat: messages and commands, one per line.

#include "backend_log.h"
#include "qor_trainer.h"

#include <cstdio>

struct ConversationIo {
    FILE *       in;
    BackendLog * log;         // errors (with the backend's reason) go to standard error
    bool         interactive; // a terminal: show a prompt; otherwise echo each message
    int32_t      max_tokens;  // a reply ends after this many pieces; 0: no limit of our own
};

// Runs until /quit or the end of input.
void run_conversation(qor_chat chat, const ConversationIo & io);

// Applies (or with "" removes) an adapter and says so; false on failure.
bool apply_adapter(qor_chat chat, const char * path, BackendLog & log);
