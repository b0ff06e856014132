/*
 * Writes a file identity as five decimal fields joined by colons and reads that text back.
 * parse_file_identity splits the text, sends the first three fields to parse_field as unsigned
 * numbers and the two times through parse_signed, which adds the signed range check. The result is
 * built in a local and copied out only when all five fields are good.
 */
#include "file_identity.h"

#include <cstdint>
#include <vector>

std::string file_identity_text(const FileIdentity & id) {
    return std::to_string(id.volume) + ":" + std::to_string(id.index) + ":" + std::to_string(id.size) + ":" +
           std::to_string(id.modified_ns) + ":" + std::to_string(id.changed_ns);
}

namespace {

// One decimal field, a leading '-' allowed only for the signed times.
bool parse_field(const std::string & text, bool is_signed, std::uint64_t * magnitude, bool * negative) {
    std::size_t at = 0;
    *negative = is_signed && !text.empty() && text[0] == '-';
    if (*negative) {
        at = 1;
    }
    // Refuses an empty field and a lone '-'. UINT64_MAX has 20 digits, so a longer field is
    // refused unread.
    if (at == text.size() || text.size() - at > 20) {
        return false;
    }
    std::uint64_t v = 0;
    for (; at < text.size(); ++at) {
        if (text[at] < '0' || text[at] > '9') {
            return false;
        }
        const std::uint64_t digit = static_cast<std::uint64_t>(text[at] - '0');
        // Tested before the multiplication, which would wrap. At v = 1844674407370955161 a digit
        // of 5 still fits and 6 does not.
        if (v > (UINT64_MAX - digit) / 10) {
            return false;
        }
        v = v * 10 + digit;
    }
    *magnitude = v;
    return true;
}

bool parse_signed(const std::string & text, std::int64_t * out) {
    std::uint64_t m = 0;
    bool negative = false;
    // The negative side reaches one further, to 2^63; the negation below is done unsigned so that
    // this value does not overflow.
    if (!parse_field(text, true, &m, &negative) || m > (negative ? 9223372036854775808ULL : 9223372036854775807ULL)) {
        return false;
    }
    *out = negative ? static_cast<std::int64_t>(0 - m) : static_cast<std::int64_t>(m);
    return true;
}

} // namespace

bool parse_file_identity(const std::string & text, FileIdentity * out) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    // i runs one past the last character, so that the end of the text closes the last field.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ':') {
            fields.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    if (fields.size() != 5) {
        return false;
    }
    FileIdentity id;
    bool negative = false;
    if (!parse_field(fields[0], false, &id.volume, &negative) || !parse_field(fields[1], false, &id.index, &negative) ||
        !parse_field(fields[2], false, &id.size, &negative) || !parse_signed(fields[3], &id.modified_ns) ||
        !parse_signed(fields[4], &id.changed_ns)) {
        return false;
    }
    *out = id;
    return true;
}
