#pragma once
// The model's display name and the identity text built from it.

#include "llama.h"

#include <string>

// "general.name", else the model description; " Instruct" is added when the
// path says instruct and the name does not; "the loaded AI model" when empty.
std::string model_display_name(const llama_model * model, const std::string & model_path);

std::string identity_text(const std::string & name);
