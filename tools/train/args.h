#pragma once
// A qor-train command's options: "--flag value" pairs and bare switches,
// checked against the ones the command knows.

#include "cli.h"

#include <map>
#include <string>
#include <vector>

struct Args {
    std::map<std::string, std::string> values;
    std::map<std::string, bool> switches;  // every known switch, true when given
    bool verbose = false;
    bool help = false;

    Args(int argc, char ** argv, const std::vector<std::string> & known, const std::vector<std::string> & toggles);

    bool has(const std::string & f) const { return values.count(f) != 0; }
    bool on(const std::string & s) const { return switches.count(s) != 0 && switches.at(s); }
    // Throws "<flag> is required" when the flag was not given.
    std::string text(const std::string & f) const;
    long long integer(const std::string & f, long long def, long long lo, long long hi) const;
    float number(const std::string & f, float def) const;
};
