// The backend's log in a tool: held back by default, every text on standard
// error with --verbose. The backend's error texts are kept either way, so
// that a failure can show the backend's reason (why a model, adapter or
// template did not load) under the tool's own message. LibraryLog
// (library_log.h) routes the library's log here.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

class BackendLog {
public:
    explicit BackendLog(bool verbose);
    BackendLog(const BackendLog &) = delete;
    BackendLog & operator=(const BackendLog &) = delete;

    // "<program>: <message>" on standard error, then, indented, the backend's
    // error texts since the last failure (shown already when verbose); gives
    // cli::kExitFailure.
    int failure(const char * program, const std::string & message);

    // One backend text with its level (the QOR_LOG_* values, which are ggml's).
    void take(int32_t level, const char * text);

private:
    std::mutex  mutex_; // texts arrive on the backend's threads
    bool        verbose_;
    bool        in_error_ = false; // the last text was an error (a continuation belongs to it)
    std::string errors_;
};
