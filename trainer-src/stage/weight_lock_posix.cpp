// Locking a file's ranges with mmap and mlock.
#ifndef _WIN32

#include "stage/weight_lock.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Why mlock failed, with what a user can change: the limit on locked memory.
std::string lock_failure(int error, uint64_t needed) {
    std::string reason = std::string("mlock: ") + std::strerror(error);
    rlimit limit{};
    if ((error == ENOMEM || error == EPERM || error == EAGAIN) && getrlimit(RLIMIT_MEMLOCK, &limit) == 0 &&
        limit.rlim_cur != RLIM_INFINITY) {
        reason += " (" + kib_text(needed) + " needed, RLIMIT_MEMLOCK is " + kib_text((uint64_t) limit.rlim_cur) +
                  "; raise it with ulimit -l or LimitMEMLOCK)";
    }
    return reason;
}

} // namespace

uint64_t weight_lock::page_size() {
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? (uint64_t) size : 4096;
}

std::unique_ptr<weight_lock> weight_lock::acquire(const std::string & path, const std::vector<byte_range> & ranges,
                                                  std::string & error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    struct stat st{};
    const bool sized = fstat(fd, &st) == 0;
    void * view = sized && st.st_size > 0 ? mmap(nullptr, (size_t) st.st_size, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    const int map_errno = errno;
    close(fd); // the mapping keeps the file
    if (view == MAP_FAILED) {
        error = "cannot map " + path + ": " + std::strerror(sized ? map_errno : EINVAL);
        return nullptr;
    }
    std::unique_ptr<weight_lock> lock(new weight_lock());
    lock->view_      = view;
    lock->view_size_ = (uint64_t) st.st_size;
    const uint64_t needed = total_bytes(ranges);
    // the last tensor's range ends with the file's last page, which is mapped whole
    const uint64_t mapped = (lock->view_size_ + page_size() - 1) / page_size() * page_size();
    for (const byte_range & r : ranges) {
        if (r.begin >= r.end || r.end > mapped) {
            error = "a tensor lies outside " + path;
            return nullptr; // the destructor unlocks what is locked
        }
        if (mlock((const char *) view + r.begin, (size_t) (r.end - r.begin)) != 0) {
            error = lock_failure(errno, needed);
            return nullptr;
        }
        lock->locked_.push_back(r);
        lock->bytes_ += r.end - r.begin;
    }
    return lock;
}

weight_lock::~weight_lock() {
    for (const byte_range & r : locked_) {
        munlock((const char *) view_ + r.begin, (size_t) (r.end - r.begin));
    }
    if (view_ != nullptr) {
        munmap(view_, (size_t) view_size_);
    }
}

#endif
