// The SHA-256 of a file as the system computes it, to check ours against:
// sha256sum on POSIX, Windows' own CNG provider (bcrypt) on Windows.
// Lowercase hex, "" on failure.
#pragma once

#include <string>

std::string system_sha256(const std::string & path);
