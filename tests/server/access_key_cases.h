// The keys a client may present that must not open a stage whose access key
// is `key`: one table for the comparison's unit test and for the server's
// HELLO test. (No key at all is a case of its own: the server asks for one.)
#pragma once

#include <cctype>
#include <string>
#include <vector>

struct WrongKey {
    const char * name;
    std::string presented;
};

inline std::vector<WrongKey> wrong_keys(const std::string & key) {
    std::string first = key, last = key;
    first[0] = static_cast<char>(first[0] + 1);
    const unsigned char end = static_cast<unsigned char>(last.back());
    last.back() = static_cast<char>(std::isalpha(end) ? (end ^ 0x20) : end + 1); // e.g. the case of a letter
    return {
        {"another first byte", first},
        {"another last byte", last},
        {"a prefix of the key", key.substr(0, key.size() - 1)},
        {"the key and more", key + "x"},
        {"the key with its line end", key + "\n"},
        {"the key and a NUL byte", key + std::string(1, '\0')},
    };
}
