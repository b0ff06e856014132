// Log capture, abort capture, stage marks and the version text.

#include "trainer/diagnostics.h"
#include "common/log_route.h"
#include "qor_trainer.h"
#include "files/atomic_output.h"
#include "files/platform/file_platform.h"

#include "llama.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

const char kHeader[] = "--- qor_trainer_create: ggml log capture on ---\n";
static_assert(sizeof(kHeader) - 1 == 48, "the log header is 48 bytes");

static const char kAbortBanner[] = "\n=== GGML ABORT ===\n";
static const char kVersion[]     = "qor-trainer 1 (chunk 5b core)";

static std::string g_log_file;
static std::string g_stage_file;
static std::mutex  g_log_mutex;
static uint64_t    g_log_bytes = 0;
// Whether the last stage mark failed: a file that cannot be written is
// reported once, not at every mark, until a mark succeeds again.
static std::atomic<bool> g_stage_mark_failing { false };

// Failures are silent: diagnostics must never make the caller fail.
static void write_whole(const std::string & path, bool append, const char * data, size_t len) {
    if (!path.empty()) {
        write_private_file(path, append, data, len);
    }
}

static void append_log(const char * data, size_t len) {
    write_whole(g_log_file, true, data, len);
}

static void install_hooks() {
    ggml_set_abort_callback(qor_ggml_abort_capture);
    log_route_capture_on();  // qor_ggml_log_capture receives every log text
}

void qor_ggml_log_capture(enum ggml_log_level /*level*/, const char * text, void * /*user_data*/) {
    if (text == nullptr || text[0] == '\0') {
        return;
    }
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (g_log_bytes > kLogCap) {
        return;
    }
    const size_t len = strlen(text);
    append_log(text, len);
    g_log_bytes += len;
}

void qor_ggml_abort_capture(const char * message) {
    // No lock: the failing thread may be the one holding it, and the text
    // must reach the file even past the period's cap.
    if (g_log_file.empty()) {
        return;
    }
    append_log(kAbortBanner, sizeof(kAbortBanner) - 1);
    if (message != nullptr && message[0] != '\0') {
        append_log(message, strlen(message));
    }
    append_log("\n", 1);
}

void qor_log_begin_create() {
    install_hooks();
    {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        write_whole(g_log_file, false, nullptr, 0);
        g_log_bytes = 0;
    }
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (!g_log_file.empty()) {
        append_log(kHeader, sizeof(kHeader) - 1);
    }
    g_log_bytes += sizeof(kHeader) - 1;
}

bool qor_log_file_set() {
    return !g_log_file.empty();
}

void epoch_stage_callback(bool train, ggml_opt_context_t, ggml_opt_dataset_t, ggml_opt_result_t,
                          int64_t, int64_t, int64_t) {
    if (!train || g_stage_file.empty()) {
        return;
    }
    qor_stage_mark("compute-done");
    if (!g_stage_file.empty()) {
        qor_stage_mark("opt-done");
    }
}

extern "C" void qor_trainer_set_log_file(const char * path) {
    g_log_file = path ? path : "";
    if (!g_log_file.empty()) {
        install_hooks();
    }
}

extern "C" void qor_trainer_set_stage_file(const char * path) {
    g_stage_file = path ? path : "";
    g_stage_mark_failing = false;
}

extern "C" void qor_stage_mark(const char * text) {
    if (g_stage_file.empty() || text == nullptr) {
        return;
    }
    // Replaced whole, never truncated first: after a crash at any moment the
    // file holds the last mark or the one before it.
    // A failure never makes the trainer fail, but is logged where the
    // backend's texts go: the host reading a stale mark is told why.
    std::string reason;
    if (write_file_atomically(g_stage_file, text, strlen(text), 0600, reason)) {
        g_stage_mark_failing = false;
    } else if (!g_stage_mark_failing.exchange(true)) {
        const std::string line = "qor_stage_mark: cannot write the stage file " + g_stage_file + ": " + reason + "\n";
        log_route_text(GGML_LOG_LEVEL_WARN, line.c_str());
    }
}

extern "C" const char * qor_trainer_version(void) {
    return kVersion;
}
