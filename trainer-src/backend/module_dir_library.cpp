// The shared library's module folder: the folder of the library file itself,
// as the dynamic loader mapped it, never the working directory. It is taken
// when the library is loaded, made absolute, so that a host that loaded the
// library by a relative path and changed its directory since still finds it.
#include "backend/backend_modules.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

namespace {

std::string library_module_dir() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&library_module_dir), &info) == 0 || info.dli_fname == nullptr) {
        return std::string();
    }
    char resolved[PATH_MAX];
    std::string file = realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
    const size_t slash = file.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : file.substr(0, slash);
    return dir + "/" QOR_MODULE_DIR_NAME;
}

const std::string g_module_dir = library_module_dir();

} // namespace

std::string backend_module_dir() {
    return g_module_dir;
}
