// Where tests and benchmarks find their models.
#pragma once

#include <string>

// The folder of the standard test models (generated at build time by
// tests/models), and one of them by file name.
std::string test_models_dir();
std::string test_model(const std::string & file);

// A real model made elsewhere: in $QOR_REAL_MODELS, else in ../shared/models
// from the source root. "" when the file is in neither.
std::string real_model(const std::string & file);

// The test-model generator of this build (qor-make-model), to make other
// models at run time.
std::string make_model_tool();
