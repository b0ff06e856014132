// A fresh folder under the system's temporary folder, for tests on every
// platform (POSIX mkdtemp, or a random name created exclusively on Windows).
#pragma once

#include <filesystem>
#include <random>
#include <string>

#ifndef _WIN32
#include <stdlib.h>
#endif

// The new folder's path, "" when none could be made. `prefix` starts its name.
inline std::string make_temp_dir(const std::string & prefix) {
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
