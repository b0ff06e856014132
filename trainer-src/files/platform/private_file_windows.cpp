// Windows checks of the user's own folder and files.
#ifdef _WIN32

#include "files/platform/private_file.h"
#include "files/utf8_path.h"

#include <windows.h>

PrivateDir private_dir_state(const std::string & dir) {
    const DWORD attributes = GetFileAttributesW(utf8_to_wide(dir).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD err = GetLastError();
        return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? PrivateDir::absent
                                                                          : PrivateDir::untrusted;
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PrivateDir::trusted : PrivateDir::untrusted;
}

bool make_private_dir(const std::string & dir) {
    for (std::size_t i = 1; i < dir.size(); ++i) {
        if ((dir[i] == '\\' || dir[i] == '/') && dir[i - 1] != ':') {
            CreateDirectoryW(utf8_to_wide(dir.substr(0, i)).c_str(), nullptr); // an existing parent is fine
        }
    }
    CreateDirectoryW(utf8_to_wide(dir).c_str(), nullptr);
    return private_dir_state(dir) == PrivateDir::trusted;
}

PrivateRead read_private_file(const std::string & dir, const std::string & name, std::size_t max_bytes,
                              std::string * text) {
    text->clear();
    // Shared for delete, so a writer can rename its new file over this one meanwhile.
    HANDLE h = CreateFileW(utf8_to_wide(dir + "\\" + name).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? PrivateRead::absent
                                                                          : PrivateRead::untrusted;
    }
    std::string buf(max_bytes + 1, '\0');
    std::size_t got = 0;
    while (got < buf.size()) {
        DWORD n = 0;
        if (!ReadFile(h, &buf[got], static_cast<DWORD>(buf.size() - got), &n, nullptr) || n == 0) {
            break;
        }
        got += n;
    }
    CloseHandle(h);
    if (got <= max_bytes) {
        buf.resize(got);
        *text = buf;
    }
    return PrivateRead::read;
}

#endif
