// The command line of every tool (the stage server keeps its own): options
// from one table, "--flag value" or a bare "--switch", strict numbers,
// --help, unknown options named, and one way of reporting.
//
//   cli::Options opts;
//   opts.text("--model", &o.model).integer("--ctx", &o.n_ctx, 0, INT32_MAX).toggle("--verbose", &o.verbose);
//   return cli::run("qor-x", usage, [&] { if (!opts.parse(argc, argv)) return cli::help(usage); ...; });
//
// Exit status: 0 done (and --help), 1 a failure, 2 a usage error.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cli {

constexpr int kExitFailure = 1;
constexpr int kExitUsage   = 2;

// A usage error; cli::run prints "<program>: <message>" and the usage.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Whole-string numbers: "12x", "" and out-of-range values are usage errors
// that name the flag and the text.
long long parse_integer(const std::string & flag, const std::string & text, long long lo, long long hi);
// A count or size: digits only, no sign.
long long parse_count(const std::string & flag, const std::string & text, long long lo, long long hi);
float     parse_number(const std::string & flag, const std::string & text);

class Options {
public:
    // An option that takes a value; `set` may throw UsageError.
    Options & value(const char * flag, std::function<void(const std::string & value)> set);
    Options & text(const char * flag, std::string * out);
    Options & number(const char * flag, float * out);
    template <typename T>
    Options & integer(const char * flag, T * out, long long lo, long long hi) {
        const std::string name = flag;
        return value(flag, [out, name, lo, hi](const std::string & v) { *out = (T) parse_integer(name, v, lo, hi); });
    }
    template <typename T>
    Options & count(const char * flag, T * out, long long lo, long long hi) {
        const std::string name = flag;
        return value(flag, [out, name, lo, hi](const std::string & v) { *out = (T) parse_count(name, v, lo, hi); });
    }
    // A switch without a value.
    Options & toggle(const char * flag, bool * out);
    // Arguments that are no option (input and output files) are collected
    // here, in order, instead of being refused.
    Options & positional(std::vector<std::string> * out);

    // Parses argv[first..argc). False when --help or -h was asked for.
    // Throws UsageError for an unknown option, a missing or bad value, or an
    // argument that is no option (unless positional() collects them).
    bool parse(int argc, char ** argv, int first = 1);

    bool given(const std::string & flag) const;
    // Throws "<flag> is required" unless the flag was given.
    void require(const std::string & flag) const;

private:
    struct Spec {
        std::string flag;
        bool takes_value;
        std::function<void(const std::string &)> set;
    };
    const Spec * find(const std::string & flag) const;

    std::vector<Spec> specs_;
    std::vector<std::string> given_;
    std::vector<std::string> * positional_ = nullptr;
};

// Prints the usage on standard output; the status of --help.
int help(const char * usage);

// Runs a tool's body: a UsageError from it prints "<program>: <message>" and
// the usage on standard error and gives kExitUsage; any other exception
// prints "<program>: <message>" and gives kExitFailure.
int run(const char * program, const char * usage, const std::function<int()> & body);

// "<program>: <message>" on standard error; gives kExitFailure.
int failure(const char * program, const std::string & message);

// "<program>: <message>" and the usage on standard error; gives kExitUsage.
int usage_error(const char * program, const char * usage, const std::string & message);

} // namespace cli
