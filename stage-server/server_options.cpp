#include "server_options.h"

#include <cerrno>
#include <climits>
#include <cmath>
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

// A time bound in seconds, fractions allowed ("0.25"), to milliseconds; 0
// is no bound. False for anything else, or more than 24 days (the
// milliseconds must fit an int).
static bool seconds_value(const char * text, int * ms) {
    char * end = nullptr;
    errno = 0;
    const double s = std::strtod(text, &end);
    if (*text == '\0' || *end != '\0' || errno != 0 || !(s >= 0) || s > 24.0 * 24 * 3600) {
        return false;
    }
    *ms = static_cast<int>(std::lround(s * 1000));
    if (s > 0 && *ms == 0) {
        *ms = 1; // a bound, however small, is not "no bound"
    }
    return true;
}

namespace {
struct Option {
    const char * name;
    std::string ServerOptions::*text;
    int ServerOptions::*number;
    int ServerLimits::*seconds; // a time bound, given in seconds
};
const Option kOptions[] = {
    {"--model", &ServerOptions::model, nullptr, nullptr},
    {"--from", nullptr, &ServerOptions::layer_from, nullptr},
    {"--to", nullptr, &ServerOptions::layer_to, nullptr},
    {"--port", nullptr, &ServerOptions::port, nullptr},
    {"--host", &ServerOptions::host, nullptr, nullptr},
    {"--threads", nullptr, &ServerOptions::threads, nullptr},
    {"--ctx", nullptr, &ServerOptions::ctx, nullptr},
    {"--model-hash", &ServerOptions::model_hash, nullptr, nullptr},
    {"--key-file", &ServerOptions::key_file, nullptr, nullptr},
    {"--greet-timeout", nullptr, nullptr, &ServerLimits::greet_ms},
    {"--frame-timeout", nullptr, nullptr, &ServerLimits::frame_ms},
    {"--idle-timeout", nullptr, nullptr, &ServerLimits::idle_ms},
    {"--send-timeout", nullptr, nullptr, &ServerLimits::send_ms},
    {"--session-expiry", nullptr, nullptr, &ServerLimits::session_expiry_ms},
    {"--spin-us", nullptr, &ServerOptions::spin_us, nullptr},
};
// Options without a value.
struct Switch {
    const char * name;
    bool ServerOptions::*on;
};
const Switch kSwitches[] = {
    {"--timing", &ServerOptions::timing},
    {"--mlock", &ServerOptions::mlock},
};
} // namespace

int parse_server_options(int argc, char ** argv, ServerOptions * out) {
    if (argc <= 1) {
        std::fputs(kServerUsage, stderr);
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        const Switch * on = nullptr;
        for (const Switch & w : kSwitches) {
            if (std::strcmp(argv[i], w.name) == 0) {
                on = &w;
            }
        }
        if (on != nullptr) {
            out->*on->on = true;
            continue;
        }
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
        } else if (option->number != nullptr) {
            out->*option->number = atoi_value(value);
        } else if (!seconds_value(value, &(out->limits.*option->seconds))) {
            std::fprintf(stderr, "bad value for %s: %s (seconds, 0 for no bound)\n", option->name, value);
            return 2;
        }
    }
    // A port above 65535 would silently bind another port; it is refused too.
    if (out->model.empty() || out->layer_from < 0 || out->layer_to < 0 || out->port <= 0 || out->port > 65535) {
        std::fputs(kServerUsage, stderr);
        return 2;
    }
    // 0 or less means the stage engine's default; far too many is refused.
    if (out->threads > kMaxServerThreads) {
        std::fprintf(stderr, "bad value for --threads: %d (at most %d)\n", out->threads, kMaxServerThreads);
        return 2;
    }
    return 0;
}
