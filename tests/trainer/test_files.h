// File helpers shared by the trainer tests.
#pragma once

#include "file_text.h"
#include "scratch_dir.h"

#include <functional>
#include <string>
#include <vector>

bool file_exists(const std::string & path);
// The names in a folder, sorted (to see that no temporary was left behind).
std::vector<std::string> folder_entries(const std::string & dir);
unsigned file_mode(const std::string & path);          // permission bits, 0 when missing
// Who may do what with the file, as text to compare: POSIX its mode bits;
// Windows its access list as SDDL and whether it is read-only ("" when
// missing).
std::string file_permissions(const std::string & path);
#ifndef _WIN32
// How a call fared in a child process whose address space may grow by at most
// `headroom` bytes (RLIMIT_AS), for failures of memory: the message it
// failed with ("" for success), "no bound could be set", "an exception left
// the call", or "ended by signal N". `call` returns 0 or fails with its
// message in the buffer, as the library's C functions do.
std::string outcome_with_memory_bound(long long headroom, const std::function<int(char *, size_t)> & call);
#endif
#ifdef _WIN32
// Whether the file's access list grants the current user alone (besides the
// system account, which wine adds to every list it reports): Windows' form
// of mode 0600. `found` gets the list as SDDL text.
bool file_is_owner_only(const std::string & path, std::string * found);
#endif
