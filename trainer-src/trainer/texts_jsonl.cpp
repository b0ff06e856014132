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

// Decodes the JSON string whose opening quote is just before line[pos];
// pos ends after its closing quote. Once `text` holds `max_bytes`, the rest
// is checked but not kept, and `too_long` is set.
bool decode_string(const std::string & line, size_t & pos, std::string & text, size_t max_bytes, bool & too_long) {
    text.clear();
    too_long = false;
    std::string piece;
    while (pos < line.size()) {
        const char c = line[pos];
        if (c == '"') {
            ++pos;
            return true;
        }
        piece.clear();
        if (c != '\\') {
            piece += c;
            ++pos;
        } else {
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
                if (unit >= 0xD800 && unit <= 0xDBFF && read_u_escape(line, pos, low) && low >= 0xDC00 &&
                    low <= 0xDFFF) {
                    put_utf8(piece, 0x10000 + (unit - 0xD800) * 1024 + (low - 0xDC00));
                    pos += 6;
                } else {
                    put_utf8(piece, unit);
                }
            } else {
                bool known = false;
                for (const simple_escape & s : k_escapes) {
                    if (s.letter == e) {
                        piece += s.value;
                        known = true;
                        break;
                    }
                }
                if (!known) {
                    return false;
                }
                pos += 2;
            }
        }
        if (text.size() + piece.size() > max_bytes) {
            too_long = true;
        } else if (!too_long) {
            text += piece;
        }
    }
    return false;  // not closed on this line
}

size_t skip_blanks(const std::string & line, size_t pos) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t' || line[pos] == '\r')) {
        ++pos;
    }
    return pos;
}

// Steps over a string whose opening quote is just before line[pos].
bool skip_string(const std::string & line, size_t & pos) {
    while (pos < line.size()) {
        if (line[pos] == '\\') {
            pos += 2;
        } else if (line[pos++] == '"') {
            return true;
        }
    }
    return false;
}

// Steps over one member value that is not the text: a string, an object or
// array (nesting and strings inside respected), or a bare number or word.
bool skip_value(const std::string & line, size_t & pos) {
    if (pos >= line.size()) {
        return false;
    }
    if (line[pos] == '"') {
        ++pos;
        return skip_string(line, pos);
    }
    if (line[pos] == '{' || line[pos] == '[') {
        int depth = 0;
        while (pos < line.size()) {
            const char c = line[pos++];
            if (c == '"') {
                if (!skip_string(line, pos)) {
                    return false;
                }
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth == 0) {
                    return true;
                }
            }
        }
        return false;
    }
    const size_t start = pos;
    while (pos < line.size() && line[pos] != ',' && line[pos] != '}' && line[pos] != ']' && line[pos] != ' ' &&
           line[pos] != '\t' && line[pos] != '\r') {
        ++pos;
    }
    return pos > start;
}

} // namespace

// The line is an object; its members are walked at the top level only, so
// that a "text" inside another member's value or nested object is never
// taken for the member itself.
text_line decode_text_line(const std::string & line, std::string & text, size_t max_bytes) {
    size_t pos = skip_blanks(line, 0);
    if (pos >= line.size() || line[pos] != '{') {
        return text_line::malformed;
    }
    ++pos;
    std::string key;
    bool too_long = false;
    for (;;) {
        pos = skip_blanks(line, pos);
        if (pos >= line.size() || line[pos] != '"') {
            return text_line::malformed;  // also the end of an object without "text"
        }
        ++pos;
        if (!decode_string(line, pos, key, 64, too_long)) {
            return text_line::malformed;
        }
        pos = skip_blanks(line, pos);
        if (pos >= line.size() || line[pos] != ':') {
            return text_line::malformed;
        }
        pos = skip_blanks(line, pos + 1);
        if (key == "text" && !too_long) {
            if (pos >= line.size() || line[pos] != '"') {
                return text_line::malformed;
            }
            ++pos;
            // whatever follows the closing quote is not looked at
            if (!decode_string(line, pos, text, max_bytes, too_long)) {
                return text_line::malformed;
            }
            return too_long ? text_line::too_long : text_line::ok;
        }
        if (!skip_value(line, pos)) {
            return text_line::malformed;
        }
        pos = skip_blanks(line, pos);
        if (pos >= line.size() || line[pos] != ',') {
            return text_line::malformed;
        }
        ++pos;
    }
}
