#include "temp_file.h"

#include "files/utf8_path.h"

#include <unistd.h>

#include <filesystem>

TempFile::~TempFile() {
    std::error_code ignored;
    std::filesystem::remove(utf8_path(path), ignored);
}

std::string temp_name_beside(const std::string & beside, const char * what) {
    return beside + "." + what + "-" + std::to_string(getpid()) + ".tmp";
}

std::string temp_name(const char * what) {
    // the system's folder: $TMPDIR (else /tmp) on POSIX, %TMP% or %TEMP% (else
    // the user's folder) on Windows, which has no /tmp; the current folder
    // when there is none
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    return temp_name_beside(((ec ? std::filesystem::path(".") : dir) / "qor-train").u8string(), what);
}
