#pragma once
// The texts file of shard preparation: one JSON object per line, of which
// only the string value of the "text" key is used.

#include <string>

// A line of blanks, tabs and carriage returns only.
bool is_blank_line(const std::string & line);

// Finds the "text" string of the line and decodes it (JSON escapes, \u
// escapes and surrogate pairs to UTF-8). False when the line has no
// well-formed "text" string closed on the same line.
bool decode_text_line(const std::string & line, std::string & text);
