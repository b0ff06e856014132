// The command line of qor-pipeline.
#pragma once

#include "pipeline.h"

#include <string>

extern const char * const kPipelineUsage;

// True when the arguments make a usable run; otherwise *error says why.
bool parse_pipeline_options(int argc, char ** argv, PipelineOptions * out, std::string * error);
