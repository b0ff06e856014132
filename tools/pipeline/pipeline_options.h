// The command line of qor-pipeline.
#pragma once

#include "pipeline.h"

extern const char * const kPipelineUsage;

// Fills *out from the arguments; false when --help was asked for. Throws
// cli::UsageError when they make no usable run. *verbose: --verbose;
// *timing (when given): --timing.
bool parse_pipeline_options(int argc, char ** argv, PipelineOptions * out, bool * verbose, bool * timing = nullptr);
