// qor-pipeline: generates text through a chain of qor-stage-server processes.
#include "library_log.h"
#include "cli.h"
#include "pipeline_options.h"

#include <cstdio>

int main(int argc, char ** argv) {
    return cli::run("qor-pipeline", kPipelineUsage, [&] {
        PipelineOptions opt;
        bool verbose = false;
        if (!parse_pipeline_options(argc, argv, &opt, &verbose)) {
            return cli::help(kPipelineUsage);
        }
        opt.link.notice = [](const std::string & line) { std::fprintf(stderr, "qor-pipeline: %s\n", line.c_str()); };
        LibraryLog log(verbose);
        PipelineResult result;
        std::string error;
        const bool ok = run_pipeline(
            opt,
            [](std::int32_t, const std::string & piece) {
                std::fwrite(piece.data(), 1, piece.size(), stdout);
                std::fflush(stdout);
            },
            &result, &error);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        return ok ? 0 : log.failure("qor-pipeline", error);
    });
}
