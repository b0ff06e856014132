// Scratch folders for tests on every platform: a fresh folder under the
// system's temporary folder, removed with the object.
#pragma once

#include <string>

// A new folder whose name starts with `prefix`; its path, "" when none could
// be made (POSIX mkdtemp, or a random name created exclusively on Windows).
std::string make_temp_dir(const std::string & prefix);

class ScratchDir {
public:
    // Throws std::runtime_error when no folder can be made.
    explicit ScratchDir(const std::string & prefix = "qor-test");
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir & operator=(const ScratchDir &) = delete;

    std::string file(const std::string & name) const { return path + "/" + name; }

    std::string path;
};
