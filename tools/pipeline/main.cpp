// qor-pipeline: generates text through a chain of qor-stage-server processes.
#include "pipeline_options.h"

#include <cstdio>

int main(int argc, char ** argv) {
    PipelineOptions opt;
    std::string error;
    if (!parse_pipeline_options(argc, argv, &opt, &error)) {
        std::fprintf(stderr, "qor-pipeline: %s\n%s", error.c_str(), kPipelineUsage);
        return 2;
    }
    PipelineResult result;
    const bool ok = run_pipeline(
        opt,
        [](std::int32_t, const std::string & piece) {
            std::fwrite(piece.data(), 1, piece.size(), stdout);
            std::fflush(stdout);
        },
        &result, &error);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (!ok) {
        std::fprintf(stderr, "qor-pipeline: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
