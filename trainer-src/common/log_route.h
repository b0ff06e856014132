#pragma once
// Where the backend's log texts go. llama.cpp and ggml each keep one log hook
// per process. While the host has a callback set (qor_set_log_callback) or
// the trainer captures the log into its file, both hooks lead to one
// dispatcher that serves the two; otherwise the backend's own default
// (standard error) is in place, as before either was asked for.

#include "ggml.h"

// The trainer's log capture is on from now on (it is never turned off).
void log_route_capture_on();

// A text of the library's own, sent where the backend's texts go now: to the
// host's callback and the trainer's log file, or else to standard error.
void log_route_text(enum ggml_log_level level, const char * text);
