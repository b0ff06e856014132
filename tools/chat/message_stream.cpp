/*
 * Points the standard error descriptor at /dev/null and keeps a duplicate of the original for the
 * tool's own messages. Working on the descriptor rather than on stderr also catches writers that
 * bypass stdio. The destructor puts the original back.
 */
#include "message_stream.h"

#include <fcntl.h>
#include <unistd.h>

MessageStream::MessageStream(bool silence_backend) {
    if (!silence_backend) {
        return;
    }
    const int null_fd = open("/dev/null", O_WRONLY);
    saved_ = dup(STDERR_FILENO);
    FILE * own = saved_ >= 0 ? fdopen(saved_, "w") : nullptr;
    if (null_fd < 0 || own == nullptr) {
        // cannot silence: everything keeps going to standard error
        if (own != nullptr) fclose(own); else if (saved_ >= 0) close(saved_);
        if (null_fd >= 0) close(null_fd);
        saved_ = -1;
        return;
    }
    // Line buffering makes a message appear at its newline even when standard error is redirected
    // to a file.
    setvbuf(own, nullptr, _IOLBF, 0);
    dup2(null_fd, STDERR_FILENO);
    close(null_fd);
    file_ = own;
}

MessageStream::~MessageStream() {
    if (saved_ >= 0) {
        fflush(file_);
        // Restored before the fclose, which closes the descriptor being copied from.
        dup2(saved_, STDERR_FILENO);
        fclose(file_); // closes saved_
    }
}

int MessageStream::fd() const {
    return saved_ >= 0 ? saved_ : STDERR_FILENO;
}
