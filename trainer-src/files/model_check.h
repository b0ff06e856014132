#pragma once
// Checks of a model or adapter file made before llama.cpp reads it: values
// that llama.cpp would assert on (ending the host process) or that would
// make every later result garbage are found here and refused with a reason.
// Each returns "" when the file passes, or a one-line reason. A file that
// cannot be opened at all passes: the loader reports that itself.

#include <string>

// Header values, vocabulary and (unless vocab_only) the tensor types.
std::string check_model_file(const std::string & path, bool vocab_only);

// An adapter file: tensor data within the file, a finite alpha, finite
// values in every tensor.
std::string check_adapter_file(const std::string & path);
