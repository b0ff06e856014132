#pragma once
// Paths are UTF-8 strings throughout (the C API takes UTF-8). Windows' narrow
// file calls read them in the ANSI code page instead, so every file is opened
// through these, which hand Windows the wide form.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
// Bytes that are no UTF-8 become U+FFFD (a name no file has), never an error.
std::wstring utf8_to_wide(const std::string & utf8);
std::string  wide_to_utf8(const std::wstring & wide);
#endif

// The path for std::ifstream, std::filesystem and the like. Never throws:
// on Windows std::filesystem::u8path throws on bytes that are no UTF-8, and
// an exception must not leave the library's C functions.
inline std::filesystem::path utf8_path(const std::string & path) {
#ifdef _WIN32
    return std::filesystem::path(utf8_to_wide(path));
#else
    return std::filesystem::path(path);
#endif
}

// fopen for a UTF-8 path; the mode is ASCII ("rb", "wb", ...).
FILE * fopen_utf8(const std::string & path, const char * mode);

// A program's arguments in UTF-8. On Windows main's argv holds them in the
// ANSI code page, so they are taken again from the wide command line and
// argc/argv are pointed at the UTF-8 copies (kept alive by this object);
// elsewhere argv is left alone.
class utf8_arguments {
public:
    utf8_arguments(int & argc, char **& argv);

private:
    std::vector<std::string> args_;
    std::vector<char *> argv_;
};
