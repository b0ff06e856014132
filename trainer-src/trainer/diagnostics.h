#pragma once
// The trainer's process-wide diagnostics: the log file that captures the
// backend's log and abort texts, and the stage-mark file that holds the last
// training phase reached. Both survive a crash of the host process, because
// every write is opened, written, flushed to stable storage and closed.

#include "ggml.h"
#include "ggml-opt.h"

#include <cstddef>
#include <cstdint>

// The header that opens every log period (48 bytes).
extern const char kHeader[];

// Once more than this many bytes were counted in a log period, the later
// texts of the period are dropped.
constexpr uint64_t kLogCap = 0xFFFFF;

// The log hook given to llama.cpp and ggml; level and user data are ignored.
void qor_ggml_log_capture(enum ggml_log_level level, const char * text, void * user_data);

// The abort hook given to ggml; the backend ends the process after it.
void qor_ggml_abort_capture(const char * message);

// Starts a log period: installs the hooks, empties the log file and writes
// kHeader. Trainer creation calls it while a log file is set.
void qor_log_begin_create();

// True when a log-file path is set.
bool qor_log_file_set();

// llama_opt_epoch's per-batch callback: marks "compute-done" and then
// "opt-done" after each training batch.
void epoch_stage_callback(bool train, ggml_opt_context_t opt_ctx, ggml_opt_dataset_t dataset,
                          ggml_opt_result_t result, int64_t ibatch, int64_t ibatch_max, int64_t t_start_us);
