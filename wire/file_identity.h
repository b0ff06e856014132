// Which file a path names and which version of it, as the operating system
// reports it: what the model digest cache is keyed on.
#pragma once

#include <cstdint>
#include <string>

// POSIX: device, inode, size, modification and status-change times (ns
// since 1970). Windows: volume serial number, file index, size, last-write
// and change times (ns since 1970). The change time cannot be set by a user,
// so a file rewritten and given back its old modification time differs too.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
};

bool operator==(const FileIdentity & a, const FileIdentity & b);
inline bool operator!=(const FileIdentity & a, const FileIdentity & b) { return !(a == b); }

// Opens the file for reading and reads its identity from the open handle;
// false when it cannot be opened or is no regular file.
bool read_file_identity(const std::string & path, FileIdentity * out);

// The time now on the clock the file times are read in (ns since 1970).
std::int64_t file_clock_now_ns();

// The identity as one token, "volume:index:size:modified:changed" in decimal,
// and back; parsing refuses anything else.
std::string file_identity_text(const FileIdentity & id);
bool parse_file_identity(const std::string & text, FileIdentity * out);
