/*
 * Turns argv into typed values through a table of flags and setters, and turns exceptions into
 * exit statuses. Registering an option stores a setter that usually captures the caller's pointer,
 * so the target has to outlive parse. Parsing runs the setters in argument order; a bad value
 * throws UsageError, which run reports together with the usage. Values stored before the error
 * stay stored.
 */
#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace cli {

long long parse_integer(const std::string & flag, const std::string & text, long long lo, long long hi) {
    errno = 0;
    char * end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // strtoll skips leading blanks by itself, so they are refused by hand. errno catches overflow
    // and *end catches a tail as in "12x". A sign is accepted here, so "-5" goes on to the range
    // check.
    if (text.empty() || std::isspace((unsigned char) text[0]) || errno != 0 || *end != '\0') {
        throw UsageError(flag + " expects an integer, got '" + text + "'");
    }
    if (v < lo || v > hi) {
        throw UsageError(flag + " must be between " + std::to_string(lo) + " and " + std::to_string(hi) + ", got " + text);
    }
    return v;
}

long long parse_count(const std::string & flag, const std::string & text, long long lo, long long hi) {
    // Refuses "+5" and "-5", which parse_integer would read; overflow and range are left to it.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        throw UsageError(flag + " expects a non-negative integer, got '" + text + "'");
    }
    return parse_integer(flag, text, lo, hi);
}

float parse_number(const std::string & flag, const std::string & text) {
    errno = 0;
    char * end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod also reads "inf" and "nan" and returns infinity on overflow; isfinite refuses all
    // three. The 3.0e38 limit keeps the cast below within the range of float.
    if (text.empty() || std::isspace((unsigned char) text[0]) || *end != '\0' || !std::isfinite(v) ||
        std::fabs(v) > 3.0e38) {
        throw UsageError(flag + " expects a number, got '" + text + "'");
    }
    return (float) v;
}

Options & Options::value(const char * flag, std::function<void(const std::string &)> set) {
    specs_.push_back({ flag, true, std::move(set) });
    return *this;
}

Options & Options::text(const char * flag, std::string * out) {
    return value(flag, [out](const std::string & v) { *out = v; });
}

Options & Options::number(const char * flag, float * out) {
    const std::string name = flag;
    return value(flag, [out, name](const std::string & v) { *out = parse_number(name, v); });
}

Options & Options::toggle(const char * flag, bool * out) {
    specs_.push_back({ flag, false, [out](const std::string &) { *out = true; } });
    return *this;
}

Options & Options::positional(std::vector<std::string> * out) {
    positional_ = out;
    return *this;
}

const Options::Spec * Options::find(const std::string & flag) const {
    // The first match wins, so registering a flag twice leaves the second entry unused.
    for (const Spec & s : specs_) {
        if (s.flag == flag) {
            return &s;
        }
    }
    return nullptr;
}

bool Options::parse(int argc, char ** argv, int first) {
    // Help is looked for in a pass of its own before any setter runs, so it wins over errors
    // elsewhere on the line, even when it stands where an option's value would.
    for (int i = first; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            return false;
        }
    }
    for (int i = first; i < argc; ++i) {
        const std::string a = argv[i];
        const Spec * spec = find(a);
        if (spec == nullptr) {
            // A lone "-" is refused here too, and so is a negative number that does not follow an
            // option taking a value.
            if (a.rfind("-", 0) == 0) {
                throw UsageError("unknown option " + a);
            }
            if (positional_ == nullptr) {
                throw UsageError("unexpected argument '" + a + "'");
            }
            positional_->push_back(a);
            continue;
        }
        std::string v;
        if (spec->takes_value) {
            if (i + 1 >= argc) {
                throw UsageError(a + " needs a value");
            }
            // The next argument is taken whatever it looks like: "--seed -1" hands "-1" to the
            // setter, which decides.
            v = argv[++i];
        }
        // A repeated option runs its setter again, so the last value stays. Switches get an empty
        // string, which they ignore.
        spec->set(v);
        given_.push_back(a);
    }
    return true;
}

bool Options::given(const std::string & flag) const {
    return std::find(given_.begin(), given_.end(), flag) != given_.end();
}

void Options::require(const std::string & flag) const {
    if (!given(flag)) {
        throw UsageError(flag + " is required");
    }
}

int help(const char * usage) {
    std::fputs(usage, stdout);
    return 0;
}

int failure(const char * program, const std::string & message) {
    std::fprintf(stderr, "%s: %s\n", program, message.c_str());
    return kExitFailure;
}

int usage_error(const char * program, const char * usage, const std::string & message) {
    std::fprintf(stderr, "%s: %s\n%s", program, message.c_str(), usage);
    return kExitUsage;
}

int run(const char * program, const char * usage, const std::function<int()> & body) {
    try {
        return body();
    } catch (const UsageError & e) {
        return usage_error(program, usage, e.what());
    } catch (const std::exception & e) {
        return failure(program, e.what());
    }
}

} // namespace cli
