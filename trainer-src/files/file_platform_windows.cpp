// Windows file operations of the atomic output writer. Paths are UTF-8 and
// converted for the wide-character calls.
#ifdef _WIN32

#include "files/file_platform.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

std::wstring wide(const std::string & utf8) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
    std::wstring out(n > 0 ? (size_t) n : 1, L'\0');
    if (n > 0) {
        MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, &out[0], n);
    }
    out.resize(out.size() - 1);
    return out;
}

std::atomic<unsigned> g_temp_counter { 0 };

} // namespace

FILE * create_temp_beside(const std::string & target, unsigned mode, std::string & temp_path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_path = target + ".tmp-" + std::to_string((unsigned long) GetCurrentProcessId()) + "-" +
                    std::to_string(g_temp_counter++);
        const int pmode = (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD;
        const int fd = _wopen(wide(temp_path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, pmode);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return nullptr;
        }
        FILE * file = _fdopen(fd, "wb");
        if (file == nullptr) {
            _close(fd);
            _wunlink(wide(temp_path).c_str());
        }
        return file;
    }
    errno = EEXIST;
    return nullptr;
}

bool flush_to_storage(FILE * file) {
    if (fflush(file) != 0 || ferror(file)) {
        return false;
    }
    return _commit(_fileno(file)) == 0;
}

void copy_permissions(FILE *, const std::string &) {
    // the temporary already carries the default attributes of a new file
}

bool replace_file(const std::string & from, const std::string & to) {
    if (MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        errno = EACCES;  // the reason is in GetLastError; the message needs an errno
        return false;
    }
    return true;
}

void sync_folder_of(const std::string &) {
    // MOVEFILE_WRITE_THROUGH already waits for the move to reach the disk
}

void remove_file(const std::string & path) {
    _wunlink(wide(path).c_str());
}

file_identity identify_file(const std::string & path) {
    file_identity id;
    HANDLE h = CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return id;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(h, &info) != 0) {
        id.exists = true;
        id.device = info.dwVolumeSerialNumber;
        id.inode  = ((unsigned long long) info.nFileIndexHigh << 32) | info.nFileIndexLow;
    }
    CloseHandle(h);
    return id;
}

std::string last_error_text() {
    return strerror(errno);
}

#endif
