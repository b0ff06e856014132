// Locking a file's ranges with a view of a file mapping and VirtualLock. A
// process may lock no more than its minimum working set (less a little),
// so the working set is raised by the locked bytes first and lowered again
// at release.
#ifdef _WIN32

#include "stage/weight_lock.h"

#include "files/utf8_path.h"

#include <windows.h>

namespace {

std::string windows_error(const char * what, DWORD code) {
    char text[256] = "";
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                   sizeof text, nullptr);
    std::string message(text, n);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
        message.pop_back();
    }
    return std::string(what) + ": " + (message.empty() ? "error " + std::to_string(code) : message);
}

// Moves both working-set bounds by delta bytes.
bool shift_working_set(int64_t delta, std::string * error) {
    SIZE_T low = 0, high = 0;
    if (!GetProcessWorkingSetSize(GetCurrentProcess(), &low, &high) ||
        !SetProcessWorkingSetSize(GetCurrentProcess(), (SIZE_T) ((int64_t) low + delta), (SIZE_T) ((int64_t) high + delta))) {
        if (error != nullptr) {
            *error = windows_error("SetProcessWorkingSetSize", GetLastError()) + " (" + kib_text((uint64_t) delta) +
                     " more needed)";
        }
        return false;
    }
    return true;
}

} // namespace

uint64_t weight_lock::page_size() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
}

std::unique_ptr<weight_lock> weight_lock::acquire(const std::string & path, const std::vector<byte_range> & ranges,
                                                  std::string & error) {
    std::unique_ptr<weight_lock> lock(new weight_lock());
    HANDLE file = CreateFileW(utf8_to_wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = windows_error(("cannot open " + path).c_str(), GetLastError());
        return nullptr;
    }
    lock->file_ = file;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size) || size.QuadPart <= 0) {
        error = "cannot read the size of " + path;
        return nullptr;
    }
    lock->view_size_ = (uint64_t) size.QuadPart;
    lock->mapping_ = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    lock->view_ = lock->mapping_ != nullptr ? MapViewOfFile(lock->mapping_, FILE_MAP_READ, 0, 0, 0) : nullptr;
    if (lock->view_ == nullptr) {
        error = windows_error(("cannot map " + path).c_str(), GetLastError());
        return nullptr;
    }
    const uint64_t needed = total_bytes(ranges);
    // the last tensor's range ends with the file's last page, which is mapped whole
    const uint64_t mapped = (lock->view_size_ + page_size() - 1) / page_size() * page_size();
    if (!shift_working_set((int64_t) needed, &error)) {
        return nullptr;
    }
    lock->bytes_ = needed; // the working set is lowered by this much at release
    for (const byte_range & r : ranges) {
        if (r.begin >= r.end || r.end > mapped) {
            error = "a tensor lies outside " + path;
            return nullptr;
        }
        if (!VirtualLock((char *) lock->view_ + r.begin, (SIZE_T) (r.end - r.begin))) {
            error = windows_error("VirtualLock", GetLastError()) + " (" + kib_text(needed) + " needed)";
            return nullptr;
        }
        lock->locked_.push_back(r);
    }
    return lock;
}

weight_lock::~weight_lock() {
    for (const byte_range & r : locked_) {
        VirtualUnlock((char *) view_ + r.begin, (SIZE_T) (r.end - r.begin));
    }
    if (view_ != nullptr) {
        UnmapViewOfFile(view_);
    }
    if (mapping_ != nullptr) {
        CloseHandle(mapping_);
    }
    if (file_ != nullptr) {
        CloseHandle(file_);
    }
    if (bytes_ > 0) {
        shift_working_set(-(int64_t) bytes_, nullptr);
    }
}

#endif
