#pragma once
// The library's error-text convention: on failure, a one-line message goes
// into the caller's buffer when there is one, truncated and terminated.

#include <cstddef>

// Writes msg into err (if err is non-null and err_size non-zero) and returns -1,
// so a failing operation can end with `return fail(err, err_size, "...")`.
int fail(char * err, size_t err_size, const char * msg);

// The same with a message made of a prefix and a detail ("...: " + path).
int fail2(char * err, size_t err_size, const char * prefix, const char * detail);
