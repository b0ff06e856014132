// Code linked statically into a program of this build tree (tests, demos,
// benchmarks) loads the modules the build just made.
#include "backend/backend_modules.h"

std::string backend_module_dir() {
    return QOR_BUILD_MODULE_DIR;
}
