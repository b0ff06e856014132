// Windows: the modules are ggml-cpu-<level>.dll. Paths are UTF-8 here and
// wide for Windows. A module's import of ggml-base resolves to the copy the
// process has already loaded (the one beside libqor_trainer.dll).
#include "backend/module_probe.h"
#include "files/utf8_path.h"

#include <windows.h>

std::vector<std::string> cpu_module_files(const std::string & dir) {
    std::vector<std::string> paths;
    if (dir.empty()) {
        return paths;  // not the root of the current drive
    }
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW(utf8_to_wide(dir + "\\ggml-cpu-*.dll").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) {
        return paths;
    }
    do {
        paths.push_back(dir + "\\" + wide_to_utf8(found.cFileName));
    } while (FindNextFileW(h, &found));
    FindClose(h);
    return paths;
}

int module_score(const std::string & path) {
    HMODULE module = LoadLibraryExW(utf8_to_wide(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
        return 0;
    }
    using score_fn = int (*)();
    auto score = reinterpret_cast<score_fn>(reinterpret_cast<void *>(GetProcAddress(module, "ggml_backend_score")));
    const int s = score != nullptr ? score() : 0;
    FreeLibrary(module);
    return s;
}
