// The atomic output writer.

#include "files/atomic_output.h"
#include "files/platform/file_platform.h"

#include <cerrno>
#include <utility>

atomic_output::atomic_output(std::string target, unsigned mode) : target_(std::move(target)), mode_(mode) {}

atomic_output::~atomic_output() {
    discard();
}

bool atomic_output::failed(const char * what) {
    if (reason_.empty()) {
        reason_ = errno != 0 ? last_error_text() : what;
    }
    discard();
    return false;
}

void atomic_output::discard() {
    if (file_ != nullptr) {
        fclose(file_);
        file_ = nullptr;
    }
    if (!committed_ && !temp_.empty()) {
        remove_file(temp_);
        temp_.clear();
    }
}

bool atomic_output::open() {
    errno = 0;
    file_ = create_temp_beside(target_, mode_, temp_);
    if (file_ == nullptr) {
        temp_.clear();
        return failed("cannot create a temporary file");
    }
    if (!copy_permissions(file_, target_)) {
        reason_ = kNoAccessList;
        return failed("");
    }
    return true;
}

bool atomic_output::write(const void * data, size_t size) {
    if (file_ == nullptr) {
        return false;
    }
    errno = 0;
    if (size > 0 && fwrite(data, 1, size, file_) != size) {
        return failed("write failed");
    }
    return true;
}

void atomic_output::fail(const std::string & reason) {
    reason_ = reason;
    discard();
}

bool atomic_output::commit() {
    if (file_ == nullptr) {
        return false;
    }
    errno = 0;
    if (!flush_to_storage(file_)) {
        return failed("write failed");
    }
    FILE * file = file_;
    file_ = nullptr;
    if (fclose(file) != 0) {
        return failed("closing the file failed");
    }
    std::string why;
    if (!replace_file(temp_, target_, why)) {
        reason_ = why.empty() ? "cannot replace the file" : why;
        return failed("");
    }
    committed_ = true;
    temp_.clear();
    sync_folder_of(target_);
    return true;
}

bool write_file_atomically(const std::string & path, const void * data, size_t size, unsigned mode,
                           std::string & reason) {
    atomic_output out(path, mode);
    const bool ok = out.open() && out.write(data, size) && out.commit();
    if (!ok) {
        reason = out.reason();
    }
    return ok;
}
