#include "file_text.h"

#include <filesystem>
#include <fstream>
#include <sstream>

// Paths are UTF-8, also on Windows.

std::string read_file(const std::string & path) {
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool write_file(const std::string & path, const std::string & text) {
    std::ofstream out(std::filesystem::u8path(path), std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return !out.fail();
}
