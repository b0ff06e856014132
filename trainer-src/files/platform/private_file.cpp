// The replacing write of the user's own files, above the atomic writer's
// platform calls.

#include "files/platform/private_file.h"
#include "files/platform/file_platform.h"

#include <cstdio>

namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

} // namespace

bool replace_private_file(const std::string & dir, const std::string & name, const std::string & text) {
    const std::string path = dir + kSeparator + name;
    std::string temp;
    FILE * file = create_temp_beside(path, 0600, temp);
    if (file == nullptr) {
        return false;
    }
    const bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
    const bool closed = fclose(file) == 0;
    std::string reason;
    if (!written || !closed || !replace_file(temp, path, reason)) {
        remove_file(temp);
        return false;
    }
    return true;
}
