/*
 * Parses JSON text into a tree of Json values by recursive descent, and adds a strict integer
 * conversion and string escaping. value() picks a method by the next byte; container() comes back
 * to value() through item() and member(), with depth_ bounding the recursion. The methods share
 * cursor, which only moves forward, and ok, which stays false once a step has failed. parse_json
 * then accepts the result only if it is an object with nothing but whitespace after it.
 */
#include "json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Lengths are compared first, so a key holding a NUL byte does not match a shorter name. The
// pointer returned leads into members and lasts only as long as that vector is left unchanged.
const Json * Json::find(const char * name) const {
    if (kind != JSON_OBJECT) {
        return nullptr;
    }
    const std::size_t len = std::strlen(name);
    for (const JsonMember & m : members) {
        if (m.key.size() == len && std::memcmp(m.key.data(), name, len) == 0) {
            return &m.value;
        }
    }
    return nullptr;
}

static bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

static bool is_number_byte(char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

void JsonParser::skip_whitespace() {
    while (cursor < end && is_whitespace(*cursor)) {
        ++cursor;
    }
}

// The value returned looks just like a parsed null; only ok tells them apart, so callers must test
// ok.
Json JsonParser::fail() {
    ok = false;
    return Json{};
}

// Skips whitespace before the value but not after it; that is left to the caller.
Json JsonParser::value() {
    skip_whitespace();
    if (!ok || cursor >= end) {
        return fail();
    }
    switch (*cursor) {
    case '{':
        return container(JSON_OBJECT, '}');
    case '[':
        return container(JSON_ARRAY, ']');
    case '"':
        return string();
    case 't':
    case 'f':
    case 'n':
        return literal();
    default:
        return number();
    }
}

// Compares just the length of the word. In "truex" it stops after "true", and the x then fails in
// the caller, which expects a comma, a closing bracket or the end.
Json JsonParser::literal() {
    static const struct {
        const char * word;
        std::int32_t kind;
        std::uint8_t boolean;
    } words[] = {{"true", JSON_BOOL, 1}, {"false", JSON_BOOL, 0}, {"null", JSON_NULL, 0}};
    for (const auto & w : words) {
        const std::size_t len = std::strlen(w.word);
        if (static_cast<std::size_t>(end - cursor) >= len && std::memcmp(cursor, w.word, len) == 0) {
            cursor += len;
            Json v;
            v.kind = w.kind;
            v.boolean = w.boolean;
            return v;
        }
    }
    return number(); // fails: the letter is not a number byte
}

Json JsonParser::number() {
    const char * start = cursor;
    const char * p = cursor;
    // Reading *p needs no check here, because value() has made sure that cursor is before end.
    if (*p == '+' || *p == '-') {
        ++p;
        if (p >= end) {
            return fail();
        }
    }
    const char * run = p;
    while (p < end && is_number_byte(*p)) {
        ++p;
    }
    // Nothing usable followed the optional sign. Misspelt words such as "nul" from literal() and
    // stray punctuation end here too.
    if (p == run) {
        return fail();
    }
    cursor = p;
    // strtod takes the longest prefix that forms a decimal number; the token
    // holds no letter that could start hex, inf or nan.
    const std::string token(start, p);
    Json v;
    v.kind = JSON_NUMBER;
    // strtod needs the terminating NUL that the copied token supplies. A number too large for a
    // double, such as 1e999, becomes infinity, which json_integer refuses.
    v.number = std::strtod(token.c_str(), nullptr);
    return v;
}

// Leaves cursor alone, so string() can look ahead at a second escape before deciding to consume
// it. Each digit shifts in four bits: "00e9" gives 0xE9.
bool JsonParser::hex4(const char * p, std::uint32_t * out) const {
    if (end - p < 4) {
        return false;
    }
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = p[i];
        std::uint32_t d;
        if (c >= '0' && c <= '9') {
            d = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            d = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return false;
        }
        v = (v << 4) | d;
    }
    *out = v;
    return true;
}

// The lead byte tells the length and each later byte carries six bits: 0x20AC becomes E2 82 AC.
static void put_utf8(std::string & s, std::uint32_t cp) {
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

Json JsonParser::string() {
    ++cursor; // opening quote
    Json v;
    v.kind = JSON_STRING;
    while (true) {
        if (cursor >= end) {
            return fail();
        }
        const char c = *cursor++;
        if (c == '"') {
            return v;
        }
        // Everything but a quote or backslash is copied byte for byte, so UTF-8 sequences pass
        // through unchanged.
        if (c != '\\') {
            v.text += c;
            continue;
        }
        if (cursor >= end) {
            return fail();
        }
        const char e = *cursor++;
        switch (e) {
        case '"': v.text += '"'; continue;
        case '\\': v.text += '\\'; continue;
        case '/': v.text += '/'; continue;
        case 'b': v.text += '\b'; continue;
        case 'f': v.text += '\f'; continue;
        case 'n': v.text += '\n'; continue;
        case 'r': v.text += '\r'; continue;
        case 't': v.text += '\t'; continue;
        // The other escapes continue the outer loop; only this one leaves the switch and goes on
        // to the hex digits.
        case 'u': break;
        default: return fail();
        }
        std::uint32_t cp;
        if (!hex4(cursor, &cp)) {
            return fail();
        }
        cursor += 4;
        // A high surrogate needs the low one from the next escape. For D83D followed by DE00 the
        // sum is 0x10000 + 0xF400 + 0x200 = 0x1F600. Without a proper partner the cursor stays
        // put, and whatever follows is read on its own.
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low;
            if (end - cursor >= 6 && cursor[0] == '\\' && cursor[1] == 'u' && hex4(cursor + 2, &low) &&
                low >= 0xDC00 && low <= 0xDFFF) {
                cursor += 6;
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
                cp = 0xFFFD; // an unpaired high surrogate
            }
        }
        put_utf8(v.text, cp);
    }
}

// The 128th level still passes and the 129th fails. Failure paths leave depth_ raised, which does
// no harm because ok stays false and the parse is over.
Json JsonParser::container(std::int32_t kind, char close) {
    if (++depth_ > kJsonMaxDepth) {
        return fail();
    }
    ++cursor; // the opening bracket
    Json v;
    v.kind = kind;
    skip_whitespace();
    // An empty container must be caught before the loop, since value() would fail on the closing
    // bracket. For the same reason "[1,]" is refused after its comma.
    if (!at(close)) {
        while (true) {
            if (!(kind == JSON_ARRAY ? item(&v) : member(&v))) {
                return fail();
            }
            skip_whitespace();
            if (!at(',')) {
                break;
            }
            ++cursor;
        }
        if (!at(close)) {
            return fail();
        }
    }
    ++cursor;
    --depth_;
    return v;
}

bool JsonParser::item(Json * array) {
    Json item = value();
    if (!ok) {
        return false;
    }
    array->items.push_back(std::move(item));
    return true;
}

// The key is read by value() as well, which skips the whitespace before it; a key of another kind,
// as in {1:2}, is parsed first and then refused.
bool JsonParser::member(Json * object) {
    Json key = value();
    if (!ok || key.kind != JSON_STRING) {
        return false;
    }
    skip_whitespace();
    if (!at(':')) {
        return false;
    }
    ++cursor;
    Json member = value();
    if (!ok) {
        return false;
    }
    object->members.push_back(JsonMember{std::move(key.text), std::move(member)});
    return true;
}

// out is overwritten even when the result is false, so it may be used only after true.
bool parse_json(const std::string & text, Json & out) {
    JsonParser p(text.data(), text.data() + text.size());
    out = p.value();
    p.skip_whitespace();
    return p.ok && p.cursor == p.end && out.kind == JSON_OBJECT;
}

bool json_integer(const Json * v, std::int64_t * out) {
    if (v == nullptr || v->kind != JSON_NUMBER) {
        return false;
    }
    const double d = v->number;
    // The limit lies below 2^63, about 9.22e18, so the cast that follows cannot overflow.
    if (!(d >= -9e18 && d <= 9e18)) { // NaN fails too
        return false;
    }
    const std::int64_t i = static_cast<std::int64_t>(d);
    // The cast drops any fraction, so 3.0 gives 3 while 2.5 comes back as 2 and is refused.
    if (static_cast<double>(i) != d) {
        return false;
    }
    *out = i;
    return true;
}

std::string json_escape(const std::string & s) {
    std::string out;
    out.reserve(s.size() + 8);
    // The bytes must be unsigned: as a signed char, a UTF-8 byte from 0x80 up would be negative,
    // fall under 0x20 and be escaped wrongly.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}
