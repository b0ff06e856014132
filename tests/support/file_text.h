// Whole files as text, for tests.
#pragma once

#include <string>

std::string read_file(const std::string & path);                    // "" when missing
bool write_file(const std::string & path, const std::string & text); // replaces it; false on failure
