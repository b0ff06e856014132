#include "pipeline_options.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

const char * const kPipelineUsage =
    "usage: qor-pipeline --model M.gguf --head-to K --stage HOST:PORT [--stage HOST:PORT ...] --prompt TEXT\n"
    "                    [--max-tokens N] [--temp F] [--top-k N] [--top-p F] [--min-p F] [--repeat-penalty F]\n"
    "                    [--seed-free] [--model-hash HEX] [--threads N] [--ctx N] [--retry-seconds N]\n"
    "                    [--io-timeout SECONDS] [--key-file PATH]\n"
    "Sampling is greedy (temperature 0) unless --seed-free asks for the stage's random defaults\n"
    "(temp 0.7, top-p 0.8, top-k 20, min-p 0, repeat penalty 1.05); the options above override either.\n";

static bool whole_int(const char * text, int * out) {
    char * end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || v < INT_MIN || v > INT_MAX) {
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

static bool finite_float(const char * text, float * out) {
    char * end = nullptr;
    const double v = std::strtod(text, &end);
    if (*text == '\0' || *end != '\0' || !std::isfinite(v) || std::fabs(v) > 1e30) {
        return false;
    }
    *out = static_cast<float>(v);
    return true;
}

bool parse_pipeline_options(int argc, char ** argv, PipelineOptions * o, std::string * error) {
    bool seed_free = false, have_prompt = false;
    int head_to = -1;
    // Explicit sampling values, applied over the greedy or random base.
    struct {
        bool given = false;
        float value = 0;
    } temp, top_p, min_p, penalty;
    bool top_k_given = false;
    int top_k = 0, seconds = 0;

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seed-free") {
            seed_free = true;
            continue;
        }
        if (i + 1 >= argc) {
            *error = a.rfind("--", 0) == 0 ? a + " needs a value" : "unknown argument: " + a;
            return false;
        }
        const char * v = argv[++i];
        bool ok = true;
        if (a == "--model") {
            o->model = v;
        } else if (a == "--head-to") {
            ok = whole_int(v, &head_to);
        } else if (a == "--stage") {
            Endpoint ep;
            ok = parse_endpoint(v, &ep);
            o->stages.push_back(ep);
        } else if (a == "--prompt") {
            o->prompt = v;
            have_prompt = true;
        } else if (a == "--max-tokens") {
            ok = whole_int(v, &o->max_tokens) && o->max_tokens > 0;
        } else if (a == "--temp") {
            ok = temp.given = finite_float(v, &temp.value);
        } else if (a == "--top-k") {
            ok = top_k_given = whole_int(v, &top_k);
        } else if (a == "--top-p") {
            ok = top_p.given = finite_float(v, &top_p.value);
        } else if (a == "--min-p") {
            ok = min_p.given = finite_float(v, &min_p.value);
        } else if (a == "--repeat-penalty") {
            ok = penalty.given = finite_float(v, &penalty.value);
        } else if (a == "--model-hash") {
            o->model_hash = v;
        } else if (a == "--key-file") {
            o->key_file = v;
        } else if (a == "--threads") {
            ok = whole_int(v, &o->threads);
        } else if (a == "--ctx") {
            ok = whole_int(v, &o->ctx);
        } else if (a == "--retry-seconds") {
            ok = whole_int(v, &seconds) && seconds >= 0;
            o->link.retry_seconds = seconds;
        } else if (a == "--io-timeout") {
            ok = whole_int(v, &seconds) && seconds > 0 && seconds < INT_MAX / 1000;
            o->link.io_timeout_ms = seconds * 1000;
        } else {
            *error = "unknown argument: " + a;
            return false;
        }
        if (!ok) {
            *error = "bad value for " + a + ": " + v;
            return false;
        }
    }
    if (o->model.empty() || head_to <= 0 || o->stages.empty() || !have_prompt) {
        *error = "--model, --head-to (> 0), --stage and --prompt are required";
        return false;
    }
    o->head_to = head_to;
    if (seed_free) {
        o->sampling = {0.7f, 0.8f, 20, 0.0f, 1.05f};
    }
    if (temp.given) o->sampling.temp = temp.value;
    if (top_p.given) o->sampling.top_p = top_p.value;
    if (top_k_given) o->sampling.top_k = top_k;
    if (min_p.given) o->sampling.min_p = min_p.value;
    if (penalty.given) o->sampling.penalty_repeat = penalty.value;
    return true;
}
