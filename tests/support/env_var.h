// An environment variable set for one scope, the old value (or its absence)
// put back at its end.
#pragma once

#include <cstdlib>
#include <string>

class EnvVar {
public:
    EnvVar(const char * name, const char * value) : name_(name) {
        const char * old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) {
            old_ = old;
        }
        set(value);
    }
    ~EnvVar() { set(had_ ? old_.c_str() : nullptr); }
    EnvVar(const EnvVar &) = delete;
    EnvVar & operator=(const EnvVar &) = delete;

private:
    // nullptr removes it (on Windows an empty value does)
    void set(const char * value) {
#ifdef _WIN32
        _putenv_s(name_.c_str(), value ? value : "");
#else
        if (value) {
            setenv(name_.c_str(), value, 1);
        } else {
            unsetenv(name_.c_str());
        }
#endif
    }
    std::string name_, old_;
    bool had_ = false;
};
