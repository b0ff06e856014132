#include "backend/module_probe.h"

#include <dirent.h>
#include <dlfcn.h>

#include <cstring>

namespace {

bool is_cpu_module(const char * name) {
    const char * prefix = "libggml-cpu-";
    const char * suffix = ".so";
    const size_t n = std::strlen(name);
    return std::strncmp(name, prefix, std::strlen(prefix)) == 0 && n > std::strlen(suffix) &&
           std::strcmp(name + n - std::strlen(suffix), suffix) == 0;
}

} // namespace

std::vector<std::string> cpu_module_files(const std::string & dir) {
    std::vector<std::string> paths;
    if (dir.empty()) {
        return paths;  // not the root of the file system
    }
    DIR * d = opendir(dir.c_str());
    if (d == nullptr) {
        return paths;
    }
    while (const dirent * e = readdir(d)) {
        if (is_cpu_module(e->d_name)) {
            paths.push_back(dir + "/" + e->d_name);
        }
    }
    closedir(d);
    return paths;
}

int module_score(const std::string & path) {
    void * handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return 0;
    }
    using score_fn = int (*)();
    auto score = reinterpret_cast<score_fn>(dlsym(handle, "ggml_backend_score"));
    const int s = score != nullptr ? score() : 0;
    dlclose(handle);
    return s;
}
