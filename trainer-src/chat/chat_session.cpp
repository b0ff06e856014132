// Session state outside a reply: the tool manual and resetting.

#include "chat/chat_impl.h"

void reset_session(qor_chat_impl * chat) {
    llama_memory_clear(llama_get_memory(chat->ctx), true);
    llama_sampler_reset(chat->sampler);
    chat->history.clear();
    chat->history.push_back({ "system", effective_system(chat) });
    chat->rendered.clear();
    chat->n_past = 0;
    chat->primed = false;
    chat->stop_requested.store(false);
}

extern "C" void qor_chat_set_tool_manual(qor_chat chat, const char * tool_manual) {
    if (chat == nullptr || chat->ctx == nullptr) {
        return;
    }
    chat->tool_manual = tool_manual != nullptr ? tool_manual : "";
    // The memory of a primed session holds the old system message; the new
    // manual waits for the next reset there.
    if (chat->primed || chat->history.empty()) {
        return;
    }
    chat->history[0].content = effective_system(chat);
}

extern "C" void qor_chat_reset(qor_chat chat) {
    if (chat == nullptr || chat->ctx == nullptr) {
        return;
    }
    reset_session(chat);
}
