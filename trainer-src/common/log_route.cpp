#include "common/log_route.h"

#include "qor_trainer.h"
#include "trainer/diagnostics.h"

#include "ggml.h"
#include "llama.h"

#include <cstdio>

namespace {

// Set only while no backend call runs (the setters' rule), read on the
// backend's threads.
qor_log_callback g_host_callback  = nullptr;
void *           g_host_user_data = nullptr;
bool             g_capture        = false;

void log_dispatch(enum ggml_log_level level, const char * text, void *) {
    if (g_capture) {
        qor_ggml_log_capture(level, text, nullptr);
    }
    if (g_host_callback != nullptr && text != nullptr) {
        g_host_callback(g_host_user_data, (int32_t) level, text);
    }
}

void install_route() {
    const bool ours = g_capture || g_host_callback != nullptr;
    // null gives each of the two its default hook back
    llama_log_set(ours ? log_dispatch : nullptr, nullptr);
    ggml_log_set(ours ? log_dispatch : nullptr, nullptr);
}

} // namespace

void log_route_capture_on() {
    g_capture = true;
    install_route();
}

void log_route_text(enum ggml_log_level level, const char * text) {
    if (g_capture || g_host_callback != nullptr) {
        log_dispatch(level, text, nullptr);
    } else if (text != nullptr) {
        fputs(text, stderr);  // as the backend's default hook writes
    }
}

extern "C" void qor_set_log_callback(qor_log_callback callback, void * user_data) {
    g_host_callback  = callback;
    g_host_user_data = callback != nullptr ? user_data : nullptr;
    install_route();
}
