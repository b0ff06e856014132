#pragma once
// The qor-train commands; each returns the tool's exit status and may throw
// cli::UsageError.

#include "args.h"
#include "backend_log.h"

// The most --threads: the library refuses more (ggml's own limit).
constexpr long long kMaxThreads = 512;

int cmd_run(const Args & a, BackendLog & log);
int cmd_eval(const Args & a, BackendLog & log);

// The parts of the usage text that explain run, eval and the texts formats.
extern const char k_run_usage[];
extern const char k_eval_usage[];
extern const char k_texts_usage[];
