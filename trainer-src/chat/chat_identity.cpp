#include "chat/chat_identity.h"

#include <cctype>

static std::string lower_bytes(std::string s) {
    for (char & c : s) {
        c = (char) std::tolower((unsigned char) c);
    }
    return s;
}

static bool contains(const std::string & haystack, const char * needle) {
    return haystack.find(needle) != std::string::npos;
}

std::string model_display_name(const llama_model * model, const std::string & model_path) {
    std::string name;
    char buf[256];
    if (llama_model_meta_val_str(model, "general.name", buf, sizeof(buf)) >= 0) {
        name = buf;
    }
    if (name.empty()) {
        char desc[128];
        llama_model_desc(model, desc, sizeof(desc));
        name = desc;
    }
    // Many files name the tuned variant only in their file or folder name.
    if (contains(lower_bytes(model_path), "instruct") && !contains(lower_bytes(name), "instruct")) {
        name += " Instruct";
    }
    if (name.empty()) {
        name = "the loaded AI model";
    }
    return name;
}

std::string identity_text(const std::string & name) {
    return "You are " + name + ", a helpful AI assistant running entirely on this device. "
           "When asked who or what you are, identify yourself as " + name + ".";
}
