/*
 * Hands the library's log texts to a BackendLog whose address travels through the callback's
 * untyped pointer.
 */
#include "library_log.h"

#include "qor_trainer.h"

namespace {

int32_t receive(void * log, int32_t level, const char * text) {
    static_cast<BackendLog *>(log)->take(level, text);
    return 0;
}

} // namespace

LibraryLog::LibraryLog(bool verbose) : BackendLog(verbose) {
    // receive casts back to BackendLog, so exactly that pointer type has to go in.
    qor_set_log_callback(receive, static_cast<BackendLog *>(this));
}

LibraryLog::~LibraryLog() {
    // Stops the library from calling into an object that is going away.
    qor_set_log_callback(nullptr, nullptr);
}
