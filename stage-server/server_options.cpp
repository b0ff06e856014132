#include "server_options.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char * const kServerUsage =
    "usage: qor-stage-server --model M.gguf --from A --to B --port P [--host H] [--threads N] [--ctx N] "
    "[--model-hash HEX]\n";

// Integers read as atoi does (blanks, a sign, digits up to the first
// non-digit, 0 without digits), saturated instead of undefined when out of range.
static int atoi_value(const char * text) {
    const long v = std::strtol(text, nullptr, 10);
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

namespace {
struct Option {
    const char * name;
    std::string ServerOptions::*text;
    int ServerOptions::*number;
};
const Option kOptions[] = {
    {"--model", &ServerOptions::model, nullptr},
    {"--from", nullptr, &ServerOptions::layer_from},
    {"--to", nullptr, &ServerOptions::layer_to},
    {"--port", nullptr, &ServerOptions::port},
    {"--host", &ServerOptions::host, nullptr},
    {"--threads", nullptr, &ServerOptions::threads},
    {"--ctx", nullptr, &ServerOptions::ctx},
    {"--model-hash", &ServerOptions::model_hash, nullptr},
};
} // namespace

int parse_server_options(int argc, char ** argv, ServerOptions * out) {
    if (argc <= 1) {
        std::fputs(kServerUsage, stderr);
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        const Option * option = nullptr;
        for (const Option & o : kOptions) {
            if (std::strcmp(argv[i], o.name) == 0) {
                option = &o;
            }
        }
        if (option == nullptr) {
            std::fprintf(stderr, "unknown arg: %s\n", argv[i]);
            return 2;
        }
        // An option that is the last argument takes an empty value.
        const char * value = i + 1 < argc ? argv[++i] : "";
        if (option->text != nullptr) {
            out->*option->text = value;
        } else {
            out->*option->number = atoi_value(value);
        }
    }
    // A port above 65535 would silently bind another port; it is refused too.
    if (out->model.empty() || out->layer_from < 0 || out->layer_to < 0 || out->port <= 0 || out->port > 65535) {
        std::fputs(kServerUsage, stderr);
        return 2;
    }
    return 0;
}
