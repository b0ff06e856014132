#include "file_text.h"

#include "files/utf8_path.h"

#include <filesystem>
#include <fstream>
#include <sstream>

// Paths are UTF-8, also on Windows.

std::string read_file(const std::string & path) {
    std::ifstream in(utf8_path(path), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool write_file(const std::string & path, const std::string & text) {
    std::ofstream out(utf8_path(path), std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return !out.fail();
}
