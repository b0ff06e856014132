// The shared library's module folder: the folder of the library file itself,
// as the dynamic loader mapped it, never the working directory.
#include "backend/backend_modules.h"

#include <dlfcn.h>

std::string backend_module_dir() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&backend_module_dir), &info) == 0 || info.dli_fname == nullptr) {
        return std::string();
    }
    std::string file = info.dli_fname;
    const size_t slash = file.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : file.substr(0, slash);
    return dir + "/" QOR_MODULE_DIR_NAME;
}
