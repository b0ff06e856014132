// Windows: the shared library's module folder is the folder of the DLL file
// itself, as Windows loaded it, never the working directory. The loader keeps
// the DLL's full path, so a later change of directory does not matter.
#include "backend/backend_modules.h"
#include "files/utf8_path.h"

#include <windows.h>

#include <vector>

std::string backend_module_dir() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&backend_module_dir), &self)) {
        return std::string();
    }
    std::vector<wchar_t> name(MAX_PATH);
    while (true) {
        const DWORD n = GetModuleFileNameW(self, name.data(), static_cast<DWORD>(name.size()));
        if (n == 0) {
            return std::string();
        }
        if (n < name.size()) {
            break;
        }
        name.resize(name.size() * 2); // the path was cut short
    }
    std::string file = wide_to_utf8(name.data());
    const size_t slash = file.find_last_of("\\/");
    const std::string dir = slash == std::string::npos ? std::string(".") : file.substr(0, slash);
    return dir + "\\" QOR_MODULE_DIR_NAME;
}
