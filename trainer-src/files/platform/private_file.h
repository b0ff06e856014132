// Files of this user's own (the model digest cache): a folder made for this
// user alone, files read only when nobody else could have written them, and
// replaced whole so a reader never sees half a file.
#pragma once

#include <cstddef>
#include <string>

enum class PrivateDir {
    absent,    // not there (yet)
    trusted,   // a folder and (POSIX) owned by this user and not writable by group or others
    untrusted, // anything else: ignore it, write nothing
};
// Windows leaves the owner to the folder's access list, which under the
// user's profile is the user's own.
PrivateDir private_dir_state(const std::string & dir);

// Creates the folder and any missing parent (mode 0700 on POSIX) and tells
// whether it is trusted.
bool make_private_dir(const std::string & dir);

enum class PrivateRead {
    absent,    // no such file: nothing to read, safe to write
    read,      // *text holds the file (or nothing, when it held more than max_bytes)
    untrusted, // a file somebody else could have written, or no regular file: ignore it, write nothing
};

// Reads dir/name whole when it holds at most max_bytes. Checks the open file
// itself (owner, mode, type), so it cannot be swapped in between.
PrivateRead read_private_file(const std::string & dir, const std::string & name, std::size_t max_bytes,
                              std::string * text);

// Writes text to a new file of the user's own beside dir/name (POSIX: mode
// 0600; Windows: an access list granting the user alone) and moves it over
// dir/name (replace_file), so dir/name is always either the old or the new
// file whole.
bool replace_private_file(const std::string & dir, const std::string & name, const std::string & text);
