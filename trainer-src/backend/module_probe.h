#pragma once
// The platform part of choosing a CPU module: which module files a folder
// holds, and how well each fits the running CPU.

#include <string>
#include <vector>

// Paths of the CPU module files (ggml-cpu-<level>) in `dir`, in no order;
// none for an empty `dir` (the module folder was not found).
std::vector<std::string> cpu_module_files(const std::string & dir);

// The module's own score for the running CPU: 0 when it needs an instruction
// the CPU lacks or cannot be loaded, higher for more of the CPU's features used.
int module_score(const std::string & path);
