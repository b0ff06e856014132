#include "backend/backend_modules.h"

#include "ggml-backend.h"
#include "llama.h"

#include <mutex>

#ifdef GGML_BACKEND_DL
#include "backend/module_probe.h"

namespace {

void load_best_cpu_module() {
    std::string best;
    int best_score = 0;
    for (const std::string & path : cpu_module_files(backend_module_dir())) {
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
