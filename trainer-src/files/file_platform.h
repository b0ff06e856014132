#pragma once
// The few file operations that differ between platforms, for the atomic
// output writer: a fresh temporary file beside a target, a flush to stable
// storage, the replacing move, and the identity of a file.

#include <cstdio>
#include <string>

// Creates a new file next to `target` (same folder, so that the final move
// stays within one file system) with permission bits `mode` (the process's
// umask applies), opened for binary writing. Returns null with errno set.
FILE * create_temp_beside(const std::string & target, unsigned mode, std::string & temp_path);

// Flushes the stream's buffers and forces its data to stable storage.
bool flush_to_storage(FILE * file);

// Gives the new file the permissions of `like` when that file exists, so a
// replaced file keeps its own: POSIX its mode bits (best effort, as file
// systems without mode bits refuse them); Windows its access list (DACL)
// and its read-only attribute. False when `like` has an access list that
// cannot be given to the file (Windows). A `like` that does not exist
// leaves the file as created.
bool copy_permissions(FILE * file, const std::string & like);
// The same for the closed file `path`.
bool copy_permissions_to(const std::string & path, const std::string & like);
// The reason given when either fails.
constexpr const char * kNoAccessList = "cannot give the new file the access list of the existing one";

// Moves `from` over `to`, replacing it in one step, as POSIX rename does
// also for a read-only `to` in a writable folder. On Windows a `to` that
// another program holds open is tried again for a moment before the move
// fails. On failure false with errno set and the reason in `reason`.
bool replace_file(const std::string & from, const std::string & to, std::string & reason);
// Moves the closed file `from` over `to` as replace_file does, after giving
// it the permissions of `to` (copy_permissions_to), so that a replaced file
// keeps its own as it does through the atomic writer.
bool replace_keeping_permissions(const std::string & from, const std::string & to, std::string & reason);

// Forces the folder entry of `path` (the move) to stable storage; best effort.
void sync_folder_of(const std::string & path);

// Removes a file; errors are ignored.
void remove_file(const std::string & path);

// Writes `len` bytes to `path`, appended or in place of its content, and
// forces them to stable storage. A file it creates is the owner's alone
// (POSIX: mode 0600; Windows: an access list granting the current user
// alone). Returns false when the file cannot be opened or written.
bool write_private_file(const std::string & path, bool append, const char * data, size_t len);

// The text of the last system error (errno).
std::string last_error_text();

// Who a file is (device and inode); `exists` false when it cannot be found.
struct file_identity {
    bool exists = false;
    unsigned long long device = 0;
    unsigned long long inode  = 0;
    bool operator==(const file_identity & o) const { return exists && o.exists && device == o.device && inode == o.inode; }
};
file_identity identify_file(const std::string & path);

// True when both paths name one existing file (same device and inode), also
// through links or different spellings.
inline bool same_file(const std::string & a, const std::string & b) {
    return identify_file(a) == identify_file(b);
}
