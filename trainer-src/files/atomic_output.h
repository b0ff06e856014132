#pragma once
// One way to write every output file: the bytes go to a temporary file in
// the target's folder, every write is checked, the file is flushed to stable
// storage and closed, and only then moved over the target in one step. A
// crash, a full disk or any failure on the way leaves the previous target as
// it was, and the temporary is removed.
//
//   atomic_output out(path);
//   if (!out.open() || !out.write(data, n) || !out.commit()) { ... out.reason() ... }

#include <cstdio>
#include <string>

class atomic_output {
public:
    // `mode`: permission bits of a new target (the umask applies); a target
    // that exists keeps its own.
    explicit atomic_output(std::string target, unsigned mode = 0666);
    ~atomic_output();  // removes the temporary unless committed

    atomic_output(const atomic_output &) = delete;
    atomic_output & operator=(const atomic_output &) = delete;

    bool open();
    // The open stream, for writers that take a FILE (null before open()).
    FILE * stream() const { return file_; }
    bool write(const void * data, size_t size);
    // Flush, sync, close, move over the target.
    bool commit();
    // Marks the output failed with a reason of the writer's own (for a
    // failure seen on stream()).
    void fail(const std::string & reason);

    // Why the last step failed, e.g. "No space left on device".
    const std::string & reason() const { return reason_; }

private:
    bool failed(const char * what);
    void discard();

    std::string target_;
    std::string temp_;
    unsigned    mode_;
    FILE *      file_ = nullptr;
    bool        committed_ = false;
    std::string reason_;
};

// The whole of `data` as the new content of `path`; on failure false with
// the reason.
bool write_file_atomically(const std::string & path, const void * data, size_t size, unsigned mode,
                           std::string & reason);
