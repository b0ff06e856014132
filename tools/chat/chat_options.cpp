#include "chat_options.h"

#include <cerrno>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <stdexcept>

namespace {

[[noreturn]] void usage_error(const std::string & msg) { throw std::runtime_error(msg); }

int32_t parse_int(const std::string & flag, const std::string & text) {
    errno = 0;
    char * end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) {
        usage_error(flag + " expects an integer, got '" + text + "'");
    }
    return (int32_t) v;
}

float parse_float(const std::string & flag, const std::string & text) {
    errno = 0;
    char * end = nullptr;
    const float v = std::strtof(text.c_str(), &end);
    if (text.empty() || errno != 0 || *end != '\0' || !std::isfinite(v)) {
        usage_error(flag + " expects a number, got '" + text + "'");
    }
    return v;
}

struct OptionSpec {
    const char * flag;
    std::function<void(ChatOptions &, const std::string & flag, const std::string & value)> set;
};

const OptionSpec k_options[] = {
    { "--model",          [](ChatOptions & o, const std::string &, const std::string & v) { o.model_path = v; } },
    { "--adapter",        [](ChatOptions & o, const std::string &, const std::string & v) { o.adapter_path = v; } },
    { "--tool-manual",    [](ChatOptions & o, const std::string &, const std::string & v) { o.tool_manual_path = v; } },
    { "--ctx",            [](ChatOptions & o, const std::string & f, const std::string & v) { o.n_ctx = parse_int(f, v); } },
    { "--threads",        [](ChatOptions & o, const std::string & f, const std::string & v) { o.n_threads = parse_int(f, v); } },
    { "--gpu-layers",     [](ChatOptions & o, const std::string & f, const std::string & v) { o.n_gpu_layers = parse_int(f, v); } },
    { "--temp",           [](ChatOptions & o, const std::string & f, const std::string & v) { o.sampling.temp = parse_float(f, v); } },
    { "--top-k",          [](ChatOptions & o, const std::string & f, const std::string & v) { o.sampling.top_k = parse_int(f, v); } },
    { "--top-p",          [](ChatOptions & o, const std::string & f, const std::string & v) { o.sampling.top_p = parse_float(f, v); } },
    { "--min-p",          [](ChatOptions & o, const std::string & f, const std::string & v) { o.sampling.min_p = parse_float(f, v); } },
    { "--repeat-penalty", [](ChatOptions & o, const std::string & f, const std::string & v) { o.sampling.penalty_repeat = parse_float(f, v); } },
};

const OptionSpec * find_option(const std::string & flag) {
    for (const OptionSpec & spec : k_options) {
        if (flag == spec.flag) {
            return &spec;
        }
    }
    return nullptr;
}

} // namespace

const char * const chat_usage =
    "usage: qor-chat --model M.gguf [--adapter A.gguf] [--ctx N] [--threads N] [--gpu-layers N]\n"
    "                [--temp F] [--top-k N] [--top-p F] [--min-p F] [--repeat-penalty F]\n"
    "                [--tool-manual FILE] [--verbose]\n"
    "\n"
    "Holds a conversation with a local model. Each line is a message; commands:\n"
    "  /reset           start the conversation afresh\n"
    "  /adapter PATH    apply a LoRA adapter (starts afresh); /adapter alone removes it\n"
    "  /quit            leave (end of input does the same)\n"
    "Ctrl-C stops the reply being written. When standard input is not a terminal,\n"
    "the whole conversation is read from it line by line.\n";

ChatOptions parse_chat_options(int argc, char ** argv) {
    ChatOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            o.help = true;
            return o;
        }
        if (flag == "--verbose") {
            o.verbose = true;
            continue;
        }
        const OptionSpec * spec = find_option(flag);
        if (spec == nullptr) {
            usage_error("unknown option '" + flag + "'");
        }
        if (i + 1 >= argc) {
            usage_error(flag + " needs a value");
        }
        spec->set(o, flag, argv[++i]);
    }
    if (o.model_path.empty()) {
        usage_error("--model is required");
    }
    return o;
}
