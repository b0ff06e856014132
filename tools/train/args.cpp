#include "args.h"

Args::Args(int argc, char ** argv, const std::vector<std::string> & known, const std::vector<std::string> & toggles) {
    cli::Options opts;
    for (const std::string & k : known) {
        opts.value(k.c_str(), [this, k](const std::string & v) { values[k] = v; });
    }
    for (const std::string & t : toggles) {
        opts.toggle(t.c_str(), &switches[t]);  // map entries keep their address
    }
    opts.toggle("--verbose", &verbose);
    help = !opts.parse(argc, argv, 2);
}

std::string Args::text(const std::string & f) const {
    auto it = values.find(f);
    if (it == values.end()) throw cli::UsageError(f + " is required");
    return it->second;
}

long long Args::integer(const std::string & f, long long def, long long lo, long long hi) const {
    return has(f) ? cli::parse_integer(f, text(f), lo, hi) : def;
}

float Args::number(const std::string & f, float def) const {
    return has(f) ? cli::parse_number(f, text(f)) : def;
}
