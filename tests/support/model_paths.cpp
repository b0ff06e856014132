#include "model_paths.h"

#include <cstdlib>
#include <filesystem>

std::string test_models_dir() {
    return QOR_TEST_MODELS_DIR;
}

std::string test_model(const std::string & file) {
    return test_models_dir() + "/" + file;
}

std::string real_model(const std::string & file) {
    const char * env = std::getenv("QOR_REAL_MODELS");
    const std::string path = std::string(env != nullptr && env[0] != '\0' ? env : QOR_REAL_MODELS_DIR) + "/" + file;
    std::error_code ec;
    return std::filesystem::is_regular_file(std::filesystem::u8path(path), ec) ? path : std::string();
}

std::string make_model_tool() {
    return QOR_MAKE_MODEL;
}
