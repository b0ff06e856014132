// Decoding the "text" value of one line of a texts file.

#include "trainer/texts_jsonl.h"

#include <cstdint>

bool is_blank_line(const std::string & line) {
    for (char c : line) {
        if (c != ' ' && c != '\t' && c != '\r') {
            return false;
        }
    }
    return true;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads "\uXXXX" at line[pos..]; false unless all six characters are there.
bool read_u_escape(const std::string & line, size_t pos, uint32_t & unit) {
    if (pos + 6 > line.size() || line[pos] != '\\' || line[pos + 1] != 'u') {
        return false;
    }
    unit = 0;
    for (size_t i = pos + 2; i < pos + 6; ++i) {
        const int h = hex_value(line[i]);
        if (h < 0) {
            return false;
        }
        unit = unit * 16 + (uint32_t) h;
    }
    return true;
}

void put_utf8(std::string & out, uint32_t cp) {
    if (cp < 0x80) {
        out += (char) cp;
    } else if (cp < 0x800) {
        out += (char) (0xC0 | (cp >> 6));
        out += (char) (0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += (char) (0xE0 | (cp >> 12));
        out += (char) (0x80 | ((cp >> 6) & 0x3F));
        out += (char) (0x80 | (cp & 0x3F));
    } else {
        out += (char) (0xF0 | (cp >> 18));
        out += (char) (0x80 | ((cp >> 12) & 0x3F));
        out += (char) (0x80 | ((cp >> 6) & 0x3F));
        out += (char) (0x80 | (cp & 0x3F));
    }
}

struct simple_escape { char letter; char value; };
const simple_escape k_escapes[] = {
    { '"', '"' }, { '\\', '\\' }, { '/', '/' }, { 'b', '\b' },
    { 'f', '\f' }, { 'n', '\n' }, { 'r', '\r' }, { 't', '\t' },
};

} // namespace

bool decode_text_line(const std::string & line, std::string & text) {
    const size_t key = line.find("\"text\"");
    if (key == std::string::npos) {
        return false;
    }
    size_t pos = line.find(':', key + 6);
    if (pos == std::string::npos) {
        return false;
    }
    ++pos;
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) {
        ++pos;
    }
    if (pos >= line.size() || line[pos] != '"') {
        return false;
    }
    ++pos;

    text.clear();
    while (pos < line.size()) {
        const char c = line[pos];
        if (c == '"') {
            return true;
        }
        if (c != '\\') {
            text += c;
            ++pos;
            continue;
        }
        if (pos + 1 >= line.size()) {
            return false;
        }
        const char e = line[pos + 1];
        if (e == 'u') {
            uint32_t unit = 0;
            if (!read_u_escape(line, pos, unit)) {
                return false;
            }
            pos += 6;
            uint32_t low = 0;
            if (unit >= 0xD800 && unit <= 0xDBFF && read_u_escape(line, pos, low) && low >= 0xDC00 && low <= 0xDFFF) {
                put_utf8(text, 0x10000 + (unit - 0xD800) * 1024 + (low - 0xDC00));
                pos += 6;
            } else {
                put_utf8(text, unit);
            }
            continue;
        }
        bool known = false;
        for (const simple_escape & s : k_escapes) {
            if (s.letter == e) {
                text += s.value;
                known = true;
                break;
            }
        }
        if (!known) {
            return false;
        }
        pos += 2;
    }
    return false;  // not closed on this line
}
