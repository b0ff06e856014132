#pragma once
// The library's error-text convention: on failure, a one-line message goes
// into the caller's buffer when there is one, truncated and terminated.

#include <cstddef>
#include <exception>
#include <new>

// Writes msg into err (if err is non-null and err_size non-zero) and returns -1,
// so a failing operation can end with `return fail(err, err_size, "...")`.
int fail(char * err, size_t err_size, const char * msg);

// The same with a message made of a prefix and a detail ("...: " + path).
int fail2(char * err, size_t err_size, const char * prefix, const char * detail);

// Runs `body`, the work of an exported function, so that no exception leaves
// the library: std::bad_alloc becomes `out_of_memory`, any other exception
// `failed_prefix` + its text, and the call returns `failed`.
template <typename Result, typename Body>
Result without_exceptions(Result failed, const char * out_of_memory, const char * failed_prefix, char * err,
                          size_t err_size, Body && body) {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        fail(err, err_size, out_of_memory);
    } catch (const std::exception & e) {
        fail2(err, err_size, failed_prefix, e.what());
    }
    return failed;
}
