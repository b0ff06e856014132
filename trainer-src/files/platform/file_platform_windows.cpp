// Windows file operations of the atomic output writer and the digest cache.
// Paths are UTF-8 and converted for the wide-character calls.
#ifdef _WIN32

#include "files/platform/file_platform.h"
#include "files/platform/file_platform_os.h"
#include "files/utf8_path.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace {

std::wstring wide(const std::string & utf8) { return utf8_to_wide(utf8); }

// The errno value for a Windows error, for messages made with strerror.
int errno_of(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
        return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_INVALID_NAME:
        return EINVAL;
    default:
        return EACCES;
    }
}

// The attributes without the read-only one, for SetFileAttributesW (which
// wants FILE_ATTRIBUTE_NORMAL in place of none).
DWORD without_read_only(DWORD attributes) {
    const DWORD rest = attributes & ~FILE_ATTRIBUTE_READONLY;
    return rest != 0 ? rest : FILE_ATTRIBUTE_NORMAL;
}

// A security descriptor whose access list grants the current user alone
// full access (what mode 0600 is on POSIX); null when it cannot be built,
// and a file then gets the folder's inherited access list.
class owner_only_security {
public:
    owner_only_security() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            return;
        }
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<unsigned char> user(size);
        wchar_t * sid = nullptr;
        if (size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size) &&
            ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(user.data())->User.Sid, &sid)) {
            // protected (P): nothing inherited from the folder; one ACE: full access (FA) for the user
            const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
            ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_, nullptr);
            LocalFree(sid);
        }
        CloseHandle(token);
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = descriptor_;
        attributes_.bInheritHandle = FALSE;
    }
    ~owner_only_security() {
        if (descriptor_ != nullptr) {
            LocalFree(descriptor_);
        }
    }
    owner_only_security(const owner_only_security &) = delete;
    owner_only_security & operator=(const owner_only_security &) = delete;

    SECURITY_ATTRIBUTES * attributes() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_ {};
};

} // namespace

unsigned long current_process_id() {
    return (unsigned long) GetCurrentProcessId();
}

FILE * create_new_file(const std::string & path, unsigned mode) {
    // a mode without group and other bits gets the owner-only access list
    owner_only_security security;
    SECURITY_ATTRIBUTES * sa = (mode & 077) == 0 ? security.attributes() : nullptr;
    const DWORD attributes = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    // WRITE_DAC and FILE_READ_ATTRIBUTES (which GENERIC_WRITE lacks):
    // copy_permissions gives the file the access list and the read-only
    // attribute of the one it replaces
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE | WRITE_DAC | FILE_READ_ATTRIBUTES, 0, sa, CREATE_NEW,
                           attributes, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = errno_of(GetLastError());  // ERROR_FILE_EXISTS: EEXIST
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        _wunlink(wide(path).c_str());
        return nullptr;
    }
    FILE * file = _fdopen(fd, "wb");
    if (file == nullptr) {
        _close(fd);
        _wunlink(wide(path).c_str());
    }
    return file;
}

bool sync_file(FILE * file) {
    return _commit(_fileno(file)) == 0;
}

namespace {

// copy_permissions on a handle open with WRITE_DAC, FILE_READ_ATTRIBUTES and
// FILE_WRITE_ATTRIBUTES.
bool copy_permissions_of(HANDLE h, const std::string & like) {
    const std::wstring target = wide(like);
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return true;  // nothing replaced: the file keeps what it was created with
    }
    // the read-only attribute, as POSIX carries the write bits
    FILE_BASIC_INFO basic {};
    if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
        const DWORD read_only = attributes & FILE_ATTRIBUTE_READONLY;
        if ((basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != read_only) {
            basic.FileAttributes = (basic.FileAttributes & ~FILE_ATTRIBUTE_READONLY) | read_only;
            basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = 0;  // 0: unchanged
            basic.LastWriteTime.QuadPart = basic.ChangeTime.QuadPart = 0;
            SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
        }
    }
    // the access list (DACL) alone; a file system without access lists has
    // nothing to copy
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    if (GetNamedSecurityInfoW(target.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
        return true;
    }
    bool ok = true;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (dacl != nullptr && GetSecurityDescriptorControl(descriptor, &control, &revision)) {
        // whether the list takes entries inherited from the folder, as the old file's did
        const SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION |
            ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                           : UNPROTECTED_DACL_SECURITY_INFORMATION);
        ok = SetKernelObjectSecurity(h, what, descriptor) != 0;
    }
    LocalFree(descriptor);
    return ok;
}

} // namespace

bool copy_permissions(FILE * file, const std::string & like) {
    return copy_permissions_of(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))), like);
}

bool copy_permissions_to(const std::string & path, const std::string & like) {
    HANDLE h = CreateFileW(wide(path).c_str(), WRITE_DAC | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = errno_of(GetLastError());
        return false;
    }
    const bool ok = copy_permissions_of(h, like);
    CloseHandle(h);
    return ok;
}

namespace {

// Errors of a move whose target another program holds open: a sharing or
// lock violation, or (for a target open without FILE_SHARE_DELETE, or
// being scanned) access denied.
bool maybe_in_use(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED;
}

// Whether another program holds `path` open without letting it be deleted,
// which is what stops the replacing move.
bool held_open(const std::wstring & path) {
    HANDLE h = CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_SHARING_VIOLATION;
    }
    CloseHandle(h);
    return false;
}

// The replacing move, tried again for a moment (10 + 20 + 40 + 80 ms) while
// the target may be in use; 0 or the last error.
DWORD move_over(const std::wstring & from, const std::wstring & to) {
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) {
            return 0;
        }
        const DWORD error = GetLastError();
        if (!maybe_in_use(error) || attempt == 4) {
            return error;
        }
        Sleep(10u << attempt);
    }
}

} // namespace

bool replace_file(const std::string & from, const std::string & to, std::string & reason) {
    const std::wstring source = wide(from), target = wide(to);
    // POSIX rename replaces a read-only file in a writable folder; Windows'
    // move refuses to. The new file already carries the attribute
    // (copy_permissions); the old one loses it for the move, and gets it
    // back when the move fails.
    const DWORD attributes = GetFileAttributesW(target.c_str());
    const bool read_only = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                           (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (read_only) {
        if (!SetFileAttributesW(target.c_str(), without_read_only(attributes))) {
            errno = errno_of(GetLastError());
            reason = last_error_text();
            return false;
        }
    }
    const DWORD error = move_over(source, target);
    if (error == 0) {
        return true;
    }
    if (read_only) {
        SetFileAttributesW(target.c_str(), attributes);
    }
    errno = errno_of(error);
    const bool in_use = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
                        (error == ERROR_ACCESS_DENIED && held_open(target));
    reason = in_use ? "the file is in use by another program" : last_error_text();
    return false;
}

void sync_folder_of(const std::string &) {
    // MOVEFILE_WRITE_THROUGH already waits for the move to reach the disk
}

void remove_file(const std::string & path) {
    // as POSIX unlink, also a read-only file (a temporary that took the
    // attribute of the file it was to replace)
    const std::wstring name = wide(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        SetFileAttributesW(name.c_str(), without_read_only(attributes));
    }
    _wunlink(name.c_str());
}

namespace {

// 100 ns ticks since 1601 to ns since 1970.
std::int64_t windows_ticks_to_unix_ns(std::int64_t ticks) {
    return (ticks - 116444736000000000LL) * 100;
}

// The identity of an open file; *attributes its attributes.
bool identity_of(HANDLE h, FileIdentity * out, DWORD * attributes) {
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandle(h, &info) || !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
        return false;
    }
    out->volume = info.dwVolumeSerialNumber;
    out->index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    out->size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    out->modified_ns = windows_ticks_to_unix_ns(basic.LastWriteTime.QuadPart);
    out->changed_ns = windows_ticks_to_unix_ns(basic.ChangeTime.QuadPart);
    *attributes = info.dwFileAttributes;
    return true;
}

} // namespace

file_identity identify_file(const std::string & path) {
    file_identity id;
    HANDLE h = CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return id;
    }
    DWORD attributes = 0;
    id.exists = identity_of(h, &id.id, &attributes);
    CloseHandle(h);
    return id;
}

bool read_file_identity(const std::string & path, FileIdentity * out) {
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    FileIdentity id;
    DWORD attributes = 0;
    const bool ok = identity_of(h, &id, &attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    CloseHandle(h);
    if (ok) {
        *out = id;
    }
    return ok;
}

std::int64_t file_clock_now_ns() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return windows_ticks_to_unix_ns(static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                                              ft.dwLowDateTime));
}

bool write_private_file(const std::string & path, bool append, const char * data, size_t len) {
    owner_only_security security;
    // FILE_APPEND_DATA alone: every write goes to the end, as O_APPEND does
    HANDLE h = CreateFileW(wide(path).c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security.attributes(),
                           append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    size_t done = 0;
    while (done < len) {
        const DWORD chunk = len - done > 0x40000000 ? 0x40000000 : (DWORD) (len - done);
        DWORD n = 0;
        if (!WriteFile(h, data + done, chunk, &n, nullptr) || n == 0) {
            break;
        }
        done += n;
    }
    const bool ok = done == len && FlushFileBuffers(h) != 0;
    CloseHandle(h);
    return ok;
}

#endif
