#include "backend/backend_modules.h"

#include "ggml-backend.h"
#include "llama.h"

#include <mutex>

#ifdef GGML_BACKEND_DL
#include <dirent.h>
#include <dlfcn.h>

#include <cstring>
#include <vector>

namespace {

bool is_cpu_module(const char * name) {
    const char * prefix = "libggml-cpu-";
    const char * suffix = ".so";
    const size_t n = std::strlen(name);
    return std::strncmp(name, prefix, std::strlen(prefix)) == 0 && n > std::strlen(suffix) &&
           std::strcmp(name + n - std::strlen(suffix), suffix) == 0;
}

std::vector<std::string> cpu_modules_in(const std::string & dir) {
    std::vector<std::string> paths;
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

// A module's score says how well it fits the running CPU: 0 when it needs an
// instruction the CPU lacks, higher for more of the CPU's features used.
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

void load_best_cpu_module() {
    std::string best;
    int best_score = 0;
    for (const std::string & path : cpu_modules_in(backend_module_dir())) {
        const int s = module_score(path);
        if (s > best_score) {
            best_score = s;
            best = path;
        }
    }
    // with no module llama.cpp's model load fails and logs that no backend is loaded
    if (!best.empty()) {
        ggml_backend_load(best.c_str());
    }
}

} // namespace
#endif

void load_backends() {
    static std::once_flag once;
    std::call_once(once, [] {
        llama_backend_init();
#ifdef GGML_BACKEND_DL
        load_best_cpu_module();
#endif
    });
}
