#pragma once
// qor-train's temporary files: names unique to this process, in the folder
// of an output or in the system's folder for temporary files, and a file
// removed when it goes out of scope. Paths are UTF-8.

#include <string>

// A file removed when it goes out of scope.
struct TempFile {
    std::string path;
    explicit TempFile(std::string p) : path(std::move(p)) {}
    ~TempFile();
    TempFile(const TempFile &) = delete;
    TempFile & operator=(const TempFile &) = delete;
};

// A temporary name in the folder of `beside`, unique to this process.
std::string temp_name_beside(const std::string & beside, const char * what);
// The same in the system's folder for temporary files.
std::string temp_name(const char * what);
