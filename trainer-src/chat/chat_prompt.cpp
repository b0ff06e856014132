// The system text and the rendering of a conversation into one prompt.

#include "chat/chat_impl.h"

#include <algorithm>

bool is_chatml_arch(const std::string & arch) {
    return arch == "qwen3" || arch == "qwen2";
}

std::string effective_system(const qor_chat_impl * chat) {
    std::string text = chat->identity.empty()
        ? std::string("You are a helpful AI assistant running entirely on this device.")
        : chat->identity;
    if (!chat->tool_manual.empty()) {
        text += "\n\n" + chat->tool_manual;
    }
    return text;
}

static std::string render_chatml(const std::vector<chat_msg> & msgs) {
    std::string out;
    for (const chat_msg & m : msgs) {
        out += "<|im_start|>" + m.role + "\n" + m.content + "<|im_end|>\n";
    }
    out += "<|im_start|>assistant\n";
    return out;
}

// Through llama.cpp's renderer; a null template means its built-in ChatML.
static bool render_with_template(const char * tmpl, const std::vector<llama_chat_message> & list,
                                 std::string & prompt) {
    const int32_t need = llama_chat_apply_template(tmpl, list.data(), list.size(), true, nullptr, 0);
    if (need <= 0) {
        return false;
    }
    std::vector<char> buf((size_t) need + 1, '\0');
    const int32_t got = llama_chat_apply_template(tmpl, list.data(), list.size(), true,
                                                  buf.data(), (int32_t) buf.size());
    if (got <= 0) {
        return false;
    }
    prompt.assign(buf.data(), (size_t) std::min(got, need));
    return true;
}

bool render_prompt(const qor_chat_impl * chat, const std::vector<chat_msg> & msgs, std::string & prompt) {
    std::vector<llama_chat_message> list;
    list.reserve(msgs.size());
    for (const chat_msg & m : msgs) {
        list.push_back({ m.role.c_str(), m.content.c_str() });
    }
    const char * tmpl = chat->chat_template.empty() ? nullptr : chat->chat_template.c_str();
    if (render_with_template(tmpl, list, prompt)) {
        return true;
    }
    // A Qwen model whose template llama.cpp does not recognise still
    // speaks ChatML.
    if (is_chatml_arch(chat->arch)) {
        prompt = render_chatml(msgs);
        return true;
    }
    return false;
}
