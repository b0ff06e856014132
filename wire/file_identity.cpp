#include "file_identity.h"

#include <cstdlib>
#include <vector>

#ifdef _WIN32
#    include "files/utf8_path.h"
#    include <windows.h>
#else
#    include <fcntl.h>
#    include <sys/stat.h>
#    include <time.h>
#    include <unistd.h>
#endif

bool operator==(const FileIdentity & a, const FileIdentity & b) {
    return a.volume == b.volume && a.index == b.index && a.size == b.size && a.modified_ns == b.modified_ns &&
           a.changed_ns == b.changed_ns;
}

#ifdef _WIN32

namespace {

// 100 ns ticks since 1601 to ns since 1970.
std::int64_t windows_ticks_to_unix_ns(std::int64_t ticks) {
    return (ticks - 116444736000000000LL) * 100;
}

} // namespace

bool read_file_identity(const std::string & path, FileIdentity * out) {
    HANDLE h = CreateFileW(utf8_to_wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO basic;
    const bool ok = GetFileInformationByHandle(h, &info) &&
                    GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
                    (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    CloseHandle(h);
    if (!ok) {
        return false;
    }
    out->volume = info.dwVolumeSerialNumber;
    out->index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    out->size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    out->modified_ns = windows_ticks_to_unix_ns(basic.LastWriteTime.QuadPart);
    out->changed_ns = windows_ticks_to_unix_ns(basic.ChangeTime.QuadPart);
    return true;
}

std::int64_t file_clock_now_ns() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return windows_ticks_to_unix_ns(static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                                              ft.dwLowDateTime));
}

#else

bool read_file_identity(const std::string & path, FileIdentity * out) {
    // Opened, not only stat'ed: a file that can no longer be read must not
    // be given a digest from the cache.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    if (!ok) {
        return false;
    }
    out->volume = static_cast<std::uint64_t>(st.st_dev);
    out->index = static_cast<std::uint64_t>(st.st_ino);
    out->size = static_cast<std::uint64_t>(st.st_size);
    out->modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    out->changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    return true;
}

std::int64_t file_clock_now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

#endif

std::string file_identity_text(const FileIdentity & id) {
    return std::to_string(id.volume) + ":" + std::to_string(id.index) + ":" + std::to_string(id.size) + ":" +
           std::to_string(id.modified_ns) + ":" + std::to_string(id.changed_ns);
}

namespace {

// One decimal field, a leading '-' allowed only for the signed times.
bool parse_field(const std::string & text, bool is_signed, std::uint64_t * magnitude, bool * negative) {
    std::size_t at = 0;
    *negative = is_signed && !text.empty() && text[0] == '-';
    if (*negative) {
        at = 1;
    }
    if (at == text.size() || text.size() - at > 20) {
        return false;
    }
    std::uint64_t v = 0;
    for (; at < text.size(); ++at) {
        if (text[at] < '0' || text[at] > '9') {
            return false;
        }
        const std::uint64_t digit = static_cast<std::uint64_t>(text[at] - '0');
        if (v > (UINT64_MAX - digit) / 10) {
            return false;
        }
        v = v * 10 + digit;
    }
    *magnitude = v;
    return true;
}

bool parse_signed(const std::string & text, std::int64_t * out) {
    std::uint64_t m = 0;
    bool negative = false;
    if (!parse_field(text, true, &m, &negative) || m > (negative ? 9223372036854775808ULL : 9223372036854775807ULL)) {
        return false;
    }
    *out = negative ? static_cast<std::int64_t>(0 - m) : static_cast<std::int64_t>(m);
    return true;
}

} // namespace

bool parse_file_identity(const std::string & text, FileIdentity * out) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ':') {
            fields.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    if (fields.size() != 5) {
        return false;
    }
    FileIdentity id;
    bool negative = false;
    if (!parse_field(fields[0], false, &id.volume, &negative) || !parse_field(fields[1], false, &id.index, &negative) ||
        !parse_field(fields[2], false, &id.size, &negative) || !parse_signed(fields[3], &id.modified_ns) ||
        !parse_signed(fields[4], &id.changed_ns)) {
        return false;
    }
    *out = id;
    return true;
}
