#include "pipeline_options.h"

#include "cli.h"

#include <climits>

const char * const kPipelineUsage =
    "usage: qor-pipeline --model M.gguf --head-to K --stage HOST:PORT [--stage HOST:PORT ...] --prompt TEXT\n"
    "                    [--max-tokens N] [--temp F] [--top-k N] [--top-p F] [--min-p F] [--repeat-penalty F]\n"
    "                    [--seed-free] [--model-hash HEX] [--threads N] [--ctx N] [--prompt-chunk N]\n"
    "                    [--spin-us N] [--retry-seconds N] [--io-timeout SECONDS] [--key-file PATH]\n"
    "                    [--mlock] [--timing] [--verbose] [--help]\n"
    "HOST is a host name, a dotted IPv4 address or a bracketed IPv6 address ([::1]:7001).\n"
    "Sampling is greedy (temperature 0) unless --seed-free asks for the stage's random defaults\n"
    "(temp 0.7, top-p 0.8, top-k 20, min-p 0, repeat penalty 1.05); the options above override either.\n";

bool parse_pipeline_options(int argc, char ** argv, PipelineOptions * o, bool * verbose, bool * timing) {
    bool timing_unused = false;
    bool seed_free = false;
    int head_to = 0, retry_seconds = o->link.retry_seconds, io_timeout = o->link.io_timeout_ms / 1000;
    // explicit sampling values, applied over the greedy or the random base
    qor_chat_sampling given = {};

    cli::Options opts;
    opts.text("--model", &o->model)
        .integer("--head-to", &head_to, 1, INT_MAX)
        .value("--stage", [o](const std::string & v) {
            Endpoint ep;
            if (!parse_endpoint(v, &ep)) {
                throw cli::UsageError("--stage expects HOST:PORT or [IPV6]:PORT, got '" + v + "'");
            }
            o->stages.push_back(ep);
        })
        .text("--prompt", &o->prompt)
        .integer("--max-tokens", &o->max_tokens, 1, INT_MAX)
        .number("--temp", &given.temp)
        .integer("--top-k", &given.top_k, INT_MIN, INT_MAX)
        .number("--top-p", &given.top_p)
        .number("--min-p", &given.min_p)
        .number("--repeat-penalty", &given.penalty_repeat)
        .text("--model-hash", &o->model_hash)
        .text("--key-file", &o->key_file)
        .integer("--threads", &o->threads, INT_MIN, INT_MAX)
        .integer("--ctx", &o->ctx, INT_MIN, INT_MAX)
        .integer("--spin-us", &o->spin_us, 0, INT_MAX)
        .integer("--prompt-chunk", &o->prompt_chunk, 1, 512)
        .integer("--retry-seconds", &retry_seconds, 0, INT_MAX)
        .integer("--io-timeout", &io_timeout, 1, INT_MAX / 1000 - 1)
        .toggle("--seed-free", &seed_free)
        .toggle("--mlock", &o->mlock)
        .toggle("--verbose", verbose)
        .toggle("--timing", timing != nullptr ? timing : &timing_unused);
    if (!opts.parse(argc, argv)) {
        return false;
    }
    for (const char * flag : { "--model", "--head-to", "--stage", "--prompt" }) {
        opts.require(flag);
    }
    o->head_to = head_to;
    o->link.retry_seconds = retry_seconds;
    o->link.io_timeout_ms = io_timeout * 1000;
    if (seed_free) {
        o->sampling = {0.7f, 0.8f, 20, 0.0f, 1.05f};
    }
    if (opts.given("--temp")) o->sampling.temp = given.temp;
    if (opts.given("--top-p")) o->sampling.top_p = given.top_p;
    if (opts.given("--top-k")) o->sampling.top_k = given.top_k;
    if (opts.given("--min-p")) o->sampling.min_p = given.min_p;
    if (opts.given("--repeat-penalty")) o->sampling.penalty_repeat = given.penalty_repeat;
    return true;
}
