// qor-pipeline: generates text through a chain of qor-stage-server processes.
#include "library_log.h"
#include "cli.h"
#include "pipeline_options.h"
#include "files/utf8_path.h"
#include "net.h"

#include <chrono>
#include <cstdio>

namespace {

double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

int main(int argc, char ** argv) {
    const utf8_arguments utf8_args(argc, argv);
    return cli::run("qor-pipeline", kPipelineUsage, [&] {
        PipelineOptions opt;
        bool verbose = false, timing = false;
        if (!parse_pipeline_options(argc, argv, &opt, &verbose, &timing)) {
            return cli::help(kPipelineUsage);
        }
        opt.link.notice = [](const std::string & line) { std::fprintf(stderr, "qor-pipeline: %s\n", line.c_str()); };
        LibraryLog log(verbose);
        // Windows Sockets must be started before the first socket call ("WSAStartup")
        if (!net_startup()) {
            return cli::failure("qor-pipeline", "WSAStartup failed");
        }
        PipelineResult result;
        std::string error;
        const double start = seconds_now();
        double first = 0, last = 0;
        const bool ok = run_pipeline(
            opt,
            [&](std::int32_t, const std::string & piece) {
                last = seconds_now();
                first = first == 0 ? last : first;
                std::fwrite(piece.data(), 1, piece.size(), stdout);
                std::fflush(stdout);
            },
            &result, &error);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        if (ok && timing && !result.tokens.empty()) {
            const std::size_t n = result.tokens.size();
            std::fprintf(stderr,
                         "qor-pipeline: timing: prompt of %zu tokens in %.1f ms, first token after %.1f ms; %zu "
                         "tokens, %.2f tokens/s after the first\n",
                         result.prompt_tokens, result.prompt_seconds * 1e3, (first - start) * 1e3, n,
                         n > 1 ? (n - 1) / (last - first) : 0.0);
            if (n > 1 && !result.step_seconds.empty()) {
                // where a generated token's time goes: the head's compute, then each server's round trip
                std::fprintf(stderr, "qor-pipeline: timing: per token: head window %.3f ms",
                             result.step_seconds[0] / (n - 1) * 1e3);
                for (std::size_t k = 1; k < result.step_seconds.size(); ++k) {
                    std::fprintf(stderr, ", %s %.3f ms", opt.stages[k - 1].name().c_str(),
                                 result.step_seconds[k] / (n - 1) * 1e3);
                }
                std::fputc('\n', stderr);
            }
        }
        return ok ? 0 : log.failure("qor-pipeline", error);
    });
}
