// The identity of a file (files/platform/file_platform.h) as the text the
// model digest cache is keyed on.
#pragma once

#include "files/platform/file_platform.h"

#include <string>

// The identity as one token, "volume:index:size:modified:changed" in decimal,
// and back; parsing refuses anything else.
std::string file_identity_text(const FileIdentity & id);
bool parse_file_identity(const std::string & text, FileIdentity * out);
