// File helpers shared by the trainer tests.
#pragma once

#include "file_text.h"
#include "scratch_dir.h"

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
#ifdef _WIN32
// Whether the file's access list grants the current user alone (besides the
// system account, which wine adds to every list it reports): Windows' form
// of mode 0600. `found` gets the list as SDDL text.
bool file_is_owner_only(const std::string & path, std::string * found);
#endif
