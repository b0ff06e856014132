// The rules of the atomic writer's file operations that hold on every
// platform, above the thin platform calls of file_platform_os.h.

#include "files/platform/file_platform.h"
#include "files/platform/file_platform_os.h"

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

std::atomic<unsigned> g_temp_counter { 0 };

} // namespace

FILE * create_temp_beside(const std::string & target, unsigned mode, std::string & temp_path) {
    // the process id and a counter make the name unique among writers; a
    // leftover of an earlier process with the same id is stepped over
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_path = target + ".tmp-" + std::to_string(current_process_id()) + "-" + std::to_string(g_temp_counter++);
        errno = 0;
        FILE * file = create_new_file(temp_path, mode);
        if (file != nullptr || errno != EEXIST) {
            return file;
        }
    }
    errno = EEXIST;
    return nullptr;
}

bool flush_to_storage(FILE * file) {
    if (fflush(file) != 0 || ferror(file)) {
        return false;
    }
    return sync_file(file);
}

bool replace_keeping_permissions(const std::string & from, const std::string & to, std::string & reason) {
    errno = 0;
    if (!copy_permissions_to(from, to)) {
        reason = kNoAccessList;
        return false;
    }
    return replace_file(from, to, reason);
}

std::string last_error_text() {
    return strerror(errno);
}
