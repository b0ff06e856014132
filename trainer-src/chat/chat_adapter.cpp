// Attaching, replacing and removing a session's LoRA adapter.

#include "chat/chat_impl.h"
#include "common/error_text.h"
#include "common/llama_handles.h"
#include "files/model_check.h"

#include <string>

extern "C" int32_t qor_chat_apply_adapter(qor_chat chat, const char * adapter_path, char * err, size_t err_size) {
    if (chat == nullptr || chat->ctx == nullptr) {
        return fail(err, err_size, "chat: no session");
    }
    if (chat->adapter != nullptr) {
        llama_set_adapters_lora(chat->ctx, nullptr, 0, nullptr); // detach every adapter
        llama_adapter_lora_free(chat->adapter);
        chat->adapter = nullptr;
    }
    // The memory was computed with the old weights, so every outcome starts afresh.
    if (adapter_path == nullptr || adapter_path[0] == '\0') {
        reset_session(chat);
        return 0;
    }
    // non-finite values would be applied and make every reply garbage
    const std::string bad = check_adapter_file(adapter_path);
    if (!bad.empty()) {
        reset_session(chat);
        return fail(err, err_size, (std::string("chat: failed to load adapter: ") + adapter_path + ": " + bad).c_str());
    }
    llama_adapter_lora_ptr adapter(llama_adapter_lora_init(chat->model, adapter_path));
    if (adapter == nullptr) {
        reset_session(chat);
        return fail2(err, err_size, "chat: failed to load adapter: ", adapter_path);
    }
    llama_adapter_lora * adapters[] = { adapter.get() };
    float scale = 1.0f;
    if (llama_set_adapters_lora(chat->ctx, adapters, 1, &scale) != 0) {
        reset_session(chat);
        return fail(err, err_size, "chat: failed to attach adapter to context");
    }
    chat->adapter = adapter.release();  // the session's from here on
    reset_session(chat);
    return 0;
}
