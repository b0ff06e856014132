#pragma once
// The few file operations that differ between platforms, for the atomic
// output writer and the model digest cache: a fresh temporary file beside a
// target, a flush to stable storage, the replacing move, and the identity of
// a file.

#include <cstdint>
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

// Which file a path names and which version of it, as the operating system
// reports it. POSIX: device, inode, size, modification and status-change
// times (ns since 1970). Windows: volume serial number, file index, size,
// last-write and change times (ns since 1970). The change time cannot be set
// by a user, so a file rewritten and given back its old modification time
// differs too.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
};

// The same file and the same version of it.
inline bool operator==(const FileIdentity & a, const FileIdentity & b) {
    return a.volume == b.volume && a.index == b.index && a.size == b.size && a.modified_ns == b.modified_ns &&
           a.changed_ns == b.changed_ns;
}
inline bool operator!=(const FileIdentity & a, const FileIdentity & b) { return !(a == b); }

// The same file, whichever version of it (volume and index alone).
inline bool same_file(const FileIdentity & a, const FileIdentity & b) {
    return a.volume == b.volume && a.index == b.index;
}

// Opens the file for reading and reads its identity from the open handle;
// false when it cannot be opened or is no regular file.
bool read_file_identity(const std::string & path, FileIdentity * out);

// The time now on the clock the file times are read in (ns since 1970).
std::int64_t file_clock_now_ns();

// Who a path names, without opening it for reading (a folder too);
// `exists` false when it cannot be found.
struct file_identity {
    bool exists = false;
    FileIdentity id;
    bool operator==(const file_identity & o) const { return exists && o.exists && same_file(id, o.id); }
};
file_identity identify_file(const std::string & path);

// True when both paths name one existing file (same device and inode), also
// through links or different spellings.
inline bool same_file(const std::string & a, const std::string & b) {
    return identify_file(a) == identify_file(b);
}
