#pragma once

#include <string>

// Readies llama.cpp and ggml for use, once per process, before any model is
// loaded. In a portable build the CPU kernels are modules, one per
// instruction-set level, in backend_module_dir(): the best one the running
// CPU supports is loaded. A native build has them linked in.
void load_backends();

// The folder the CPU modules are loaded from: beside the shared library, in
// the folder named after its version; for code linked statically into a
// program of this build tree, the build tree's module folder.
std::string backend_module_dir();
