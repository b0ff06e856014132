#pragma once
// The texts file of shard preparation: one JSON object per line, of which
// only the string value of the "text" key is used.

#include <cstdint>
#include <string>

// A line of blanks, tabs and carriage returns only.
bool is_blank_line(const std::string & line);

enum class text_line {
    ok,         // `text` holds the decoded value
    too_long,   // well-formed, but the value has more than max_bytes bytes
    malformed,  // no well-formed top-level "text" string closed on the line
};

// Finds the top-level "text" member of the line's object and decodes its
// string value (JSON escapes, \u escapes and surrogate pairs to UTF-8).
// Members before it are stepped over; what follows its value is ignored.
text_line decode_text_line(const std::string & line, std::string & text, size_t max_bytes = SIZE_MAX);
