#include "scratch_dir.h"

#include <filesystem>
#include <random>
#include <stdexcept>

#ifndef _WIN32
#include <stdlib.h>
#endif

std::string make_temp_dir(const std::string & prefix) {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
#ifdef _WIN32
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path dir = base / (prefix + "-" + std::to_string(random() % 1000000000ull));
        std::error_code ec;
        if (std::filesystem::create_directory(dir, ec)) { // false when it was there already
            return dir.string();
        }
    }
    return std::string();
#else
    std::string templ = (base / (prefix + "-XXXXXX")).string();
    return mkdtemp(&templ[0]) != nullptr ? templ : std::string();
#endif
}

ScratchDir::ScratchDir(const std::string & prefix) : path(make_temp_dir(prefix)) {
    if (path.empty()) {
        throw std::runtime_error("cannot make a temporary folder");
    }
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}
