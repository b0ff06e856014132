// The library's log (qor_set_log_callback) routed into a BackendLog for the
// life of this object; the library's default comes back after it.
#pragma once

#include "backend_log.h"

class LibraryLog : public BackendLog {
public:
    explicit LibraryLog(bool verbose);
    ~LibraryLog();
};
