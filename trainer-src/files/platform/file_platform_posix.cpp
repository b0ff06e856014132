// POSIX file operations of the atomic output writer and the digest cache.
#ifndef _WIN32

#include "files/platform/file_platform.h"
#include "files/platform/file_platform_os.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The folder part of a path, for sync_folder_of to open: "a.bin" gives ".", "/a.bin" gives "/",
// and "/x/a.bin" gives "/x".
std::string folder_of(const std::string & path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

unsigned long current_process_id() {
    return (unsigned long) getpid();
}

FILE * create_new_file(const std::string & path, unsigned mode) {
    // O_EXCL makes the existence test and the creation one step, so two writers cannot both get
    // the same name; the EEXIST it sets sends create_temp_beside on to its next counter value.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, (mode_t) mode);
    if (fd < 0) {
        return nullptr;
    }
    FILE * file = fdopen(fd, "wb");
    if (file == nullptr) {
        // close and unlink may change errno, and the caller needs the reason fdopen failed.
        const int saved = errno;
        close(fd);
        unlink(path.c_str());
        errno = saved;
    }
    return file;
}

bool sync_file(FILE * file) {
    // fsync covers only what the kernel already has, so flush_to_storage empties the stream's
    // buffer first.
    return fsync(fileno(file)) == 0;
}

namespace {

void copy_mode(int fd, const std::string & like) {
    struct stat st;
    if (stat(like.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644
        // becomes 0644. Unlike the mode given to open, this one is not cut by the umask.
        fchmod(fd, st.st_mode & 07777);
    }
}

} // namespace

bool copy_permissions(FILE * file, const std::string & like) {
    copy_mode(fileno(file), like);
    return true;
}

bool copy_permissions_to(const std::string & path, const std::string & like) {
    // fchmod asks for ownership, not for write access
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened keeps its mode, and the result is still true, so
    // replace_keeping_permissions goes on to the move.
    if (fd >= 0) {
        copy_mode(fd, like);
        close(fd);
    }
    return true;
}

bool replace_file(const std::string & from, const std::string & to, std::string & reason) {
    if (rename(from.c_str(), to.c_str()) != 0) {
        reason = last_error_text();
        return false;
    }
    return true;
}

void sync_folder_of(const std::string & path) {
    const int fd = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

void remove_file(const std::string & path) {
    unlink(path.c_str());
}

namespace {

FileIdentity identity_of(const struct stat & st) {
    FileIdentity id;
    id.volume = static_cast<std::uint64_t>(st.st_dev);
    id.index = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    id.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    return id;
}

} // namespace

file_identity identify_file(const std::string & path) {
    file_identity id;
    struct stat st;
    // stat follows links, so a link and its target get the same identity. On failure exists stays
    // false, which makes two missing paths compare as different.
    if (stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.id = identity_of(st);
    }
    return id;
}

bool read_file_identity(const std::string & path, FileIdentity * out) {
    // Opened, not only stat'ed: a file that can no longer be read must not
    // be given a digest from the cache.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    // Asking the descriptor rather than the path ties the identity to the file opened, even if the
    // path is replaced meanwhile.
    const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    if (!ok) {
        return false;
    }
    *out = identity_of(st);
    return true;
}

std::int64_t file_clock_now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

bool write_private_file(const std::string & path, bool append, const char * data, size_t len) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    const int fd = open(path.c_str(), flags, 0600);
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    // write may take only part: if 4 of 10 bytes go out, the next call starts at data + 4 with 6
    // left. An error leaves done short of len, which gives false below.
    while (done < len) {
        const ssize_t n = write(fd, data + done, len - done);
        if (n <= 0) {
            break;
        }
        done += (size_t) n;
    }
    const bool ok = done == len && fsync(fd) == 0;
    close(fd);
    return ok;
}

#endif
