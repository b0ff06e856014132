/*
 * Gathers the tail of the backend's error texts under a mutex and prints it beneath the tool's
 * message when a failure is reported. Reporting empties the store, so a later failure shows only
 * newer texts.
 */
#include "backend_log.h"

#include "cli.h"
#include "qor_trainer.h" // the level values

#include <cstdio>

namespace {

// The reason is the last few error lines; a long history is cut from the front.
constexpr size_t kKeptErrorBytes = 4096;

} // namespace

BackendLog::BackendLog(bool verbose) : verbose_(verbose) {}

void BackendLog::take(int32_t level, const char * text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (verbose_) {
        std::fputs(text, stderr);
    }
    // A continuation inherits the kind of the text before it: in ERROR, CONT, INFO, CONT only the
    // first two are kept.
    const bool error = level == QOR_LOG_ERROR || (level == QOR_LOG_CONT && in_error_);
    in_error_ = error;
    if (error) {
        errors_ += text;
        if (errors_.size() > kKeptErrorBytes) {
            // With 4000 bytes held and 200 arriving, the oldest 104 go, so the first kept line may
            // begin in the middle.
            errors_.erase(0, errors_.size() - kKeptErrorBytes);
        }
    }
}

int BackendLog::failure(const char * program, const std::string & message) {
    std::string errors;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapped out under the lock and printed after it, so that logging threads do not wait for
        // the output.
        errors.swap(errors_);
        in_error_ = false;
    }
    std::fprintf(stderr, "%s: %s\n", program, message.c_str());
    if (verbose_) {
        return cli::kExitFailure;
    }
    size_t start = 0;
    while (start < errors.size()) {
        size_t end = errors.find('\n', start);
        if (end == std::string::npos) end = errors.size();
        if (end > start) {
            std::fprintf(stderr, "  %.*s\n", (int) (end - start), errors.c_str() + start);
        }
        start = end + 1;
    }
    return cli::kExitFailure;
}
