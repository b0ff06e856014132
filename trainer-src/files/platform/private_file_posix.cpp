// POSIX checks of the user's own folder and files.
#ifndef _WIN32

#include "files/platform/private_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool owned_by_us_alone(const struct stat & st) {
    return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

PrivateDir private_dir_state(const std::string & dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        return errno == ENOENT ? PrivateDir::absent : PrivateDir::untrusted;
    }
    return S_ISDIR(st.st_mode) && owned_by_us_alone(st) ? PrivateDir::trusted : PrivateDir::untrusted;
}

bool make_private_dir(const std::string & dir) {
    for (std::size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
        mkdir(dir.substr(0, slash).c_str(), 0700); // an existing parent is fine; the last check decides
    }
    mkdir(dir.c_str(), 0700);
    return private_dir_state(dir) == PrivateDir::trusted;
}

PrivateRead read_private_file(const std::string & dir, const std::string & name, std::size_t max_bytes,
                              std::string * text) {
    text->clear();
    const int fd = open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return errno == ENOENT ? PrivateRead::absent : PrivateRead::untrusted;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !owned_by_us_alone(st)) {
        close(fd);
        return PrivateRead::untrusted;
    }
    // One byte past the bound tells a file that is too large.
    std::string buf(max_bytes + 1, '\0');
    std::size_t got = 0;
    while (got < buf.size()) {
        const ssize_t n = read(fd, &buf[got], buf.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    if (got <= max_bytes) {
        buf.resize(got);
        *text = buf;
    }
    return PrivateRead::read;
}

#endif
