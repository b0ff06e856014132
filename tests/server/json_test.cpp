// JSON reader dialect, the integer rule and json_escape.
#include "json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using std::string;

// Reads one value (not necessarily an object) the way handlers' members are read.
bool read_value(const string & text, Json * out) {
    // The parser is driven directly because parse_json accepts nothing but an object, so a bare
    // token such as 5 could not be read through it.
    JsonParser p(text.data(), text.data() + text.size());
    *out = p.value();
    p.skip_whitespace();
    // Both conditions are needed: ok reports a syntax error, and the cursor check catches text
    // left over after a good value.
    return p.ok && p.cursor == p.end;
}

// Whitespace may surround the object, but nothing else may. The two cases built with an explicit
// length hold a NUL byte; without the length the string would end there and the parser would see a
// shorter text.
TEST(JsonReader, WholeTextMustBeOneObject) {
    struct Case {
        string text;
        bool object;
    } cases[] = {
        {"{}", true},
        {" \t\r\n{ \n }\r\n", true},
        {"{\"a\":1}\r\n", true},
        {"{\"a\":[1,{\"b\":null}],\"c\":true}", true},
        {"", false},
        {"  \n", false},
        {"[]", false},
        {"5", false},
        {"\"s\"", false},
        {"true", false},
        {"null", false},
        {"{}x", false},
        {"{} {}", false},
        {"{}\x0c", false},         // form feed is not whitespace
        {"{\x0b}", false},         // nor vertical tab
        {"{\"a\":1,}", false},     // trailing comma
        {"{\"a\":[1,]}", false},
        {"{1:2}", false},          // key must be a string
        {"{\"a\" 1}", false},      // missing colon
        {"{\"a\":1 \"b\":2}", false},
        {"{\"a\":1", false},
        {"{\"a\":tru}", false},
        {"{\"a\":nul}", false},
        {"{\"a\":truex}", false},  // judged by the enclosing object
        {"{\"a\":+}", false},
        {"{\"a\":-", false},       // sign at the very end
        {"{\"a\":x}", false},
        {string("{\"a\":\"\0\"}", 9), true}, // raw NUL inside a string
        {string("{\0}", 3), false},
    };
    for (const Case & c : cases) {
        Json v;
        EXPECT_EQ(parse_json(c.text, v), c.object) << "text: " << c.text;
    }
}

TEST(JsonReader, Numbers) {
    struct Case {
        const char * token;
        double value;
    } cases[] = {
        {"0", 0},     {"-7", -7},   {"+5", 5},      {".5", 0.5}, {"5.", 5},   {"007", 7},
        {"1e", 1},    {"1.2.3", 1.2}, {"1-2", 1},   {"--1", 0},  {"e", 0},    {"1e3", 1000},
        {"-2.5E-1", -0.25}, {"12345678901234567890", 12345678901234567890.0},
    };
    for (const Case & c : cases) {
        Json v;
        ASSERT_TRUE(read_value(c.token, &v)) << c.token;
        EXPECT_EQ(v.kind, JSON_NUMBER) << c.token;
        EXPECT_EQ(v.number, c.value) << c.token;
    }
}

// A surrogate pair becomes one code point: D83D DE00 is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
// four bytes in UTF-8. A high half without its partner turns into U+FFFD and what follows is read
// afresh, so D83D D83D DE00 gives U+FFFD and then 0x1F600. A lone low half is encoded as it
// stands, in three bytes. Raw control bytes are accepted.
TEST(JsonReader, Strings) {
    struct Case {
        string literal;
        bool ok;
        string text;
    } cases[] = {
        {"\"plain\"", true, "plain"},
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", true, "\"\\/\b\f\n\r\t"},
        {"\"\\u0041\\u00e9\\u20AC\"", true, "A\xC3\xA9\xE2\x82\xAC"},
        {"\"\\u0000\"", true, string(1, '\0')},
        {"\"\\uD83D\\uDE00\"", true, "\xF0\x9F\x98\x80"},
        {"\"\\uD83Dx\"", true, "\xEF\xBF\xBDx"},
        {"\"\\uD83D\\u0041\"", true, "\xEF\xBF\xBD" "A"},
        {"\"\\uD83D\\uD83D\\uDE00\"", true, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {"\"\\uD83D\"", true, "\xEF\xBF\xBD"},
        {"\"\\uDE00\"", true, "\xED\xB8\x80"},
        {"\"a\tb\xC3\xA9\x01\"", true, "a\tb\xC3\xA9\x01"},
        {"\"\\x\"", false, ""},
        {"\"\\u12\"", false, ""},
        {"\"\\u12G4\"", false, ""},
        {"\"abc", false, ""},
        {"\"abc\\", false, ""},
    };
    for (const Case & c : cases) {
        Json v;
        EXPECT_EQ(read_value(c.literal, &v), c.ok) << c.literal;
        // After a refusal the contents of v are not checked, so callers have no promise about
        // them.
        if (c.ok) {
            EXPECT_EQ(v.kind, JSON_STRING) << c.literal;
            EXPECT_EQ(v.text, c.text) << c.literal;
        }
    }
}

TEST(JsonReader, MembersKeepOrderAndDuplicates) {
    Json v;
    ASSERT_TRUE(parse_json("{\"k\":1,\"x\":[true,false,null],\"k\":2}", v));
    // Stops the test here if a duplicate was dropped, since members[2] below would then be out of
    // range.
    ASSERT_EQ(v.members.size(), 3u);
    EXPECT_EQ(v.members[2].key, "k");
    ASSERT_NE(v.find("k"), nullptr);
    // Both k members are stored, but find returns the first one, so the value is 1 and not 2.
    EXPECT_EQ(v.find("k")->number, 1);
    EXPECT_EQ(v.find("missing"), nullptr);
    EXPECT_EQ(v.find("x")->items.size(), 3u);
    EXPECT_EQ(v.find("x")->items[0].boolean, 1);
    EXPECT_EQ(v.find("x")->items[2].kind, JSON_NULL);
    EXPECT_EQ(v.find("x")->find("k"), nullptr); // not an object

    Json nul;
    // The 14 bytes are JSON text with a six-character escape, which decodes to the three-byte key
    // a, NUL, b. A comparison that stopped at the NUL would wrongly match a.
    ASSERT_TRUE(parse_json(string("{\"a\\u0000b\":1}", 14), nul));
    EXPECT_EQ(nul.find("a"), nullptr); // keys compare with their full length
}

TEST(JsonReader, NestingIsBounded) {
    // The outer object counts as one level, hence depth - 1 arrays: depth 3 gives {"a":[[]]}.
    auto nested = [](int depth) {
        string s = "{\"a\":";
        s += string(static_cast<std::size_t>(depth - 1), '[');
        s += string(static_cast<std::size_t>(depth - 1), ']');
        return s + "}";
    };
    Json v;
    EXPECT_TRUE(parse_json(nested(kJsonMaxDepth), v));
    EXPECT_FALSE(parse_json(nested(kJsonMaxDepth + 1), v));
    EXPECT_FALSE(parse_json(nested(200000), v)); // must not exhaust the stack
    EXPECT_FALSE(parse_json(string(200000, '{'), v));
}

// The number is held as a double before the integer rule applies. 9007199254740993 is 2^53 + 1,
// which a double cannot hold, so it becomes 2^53. Near 9e18 doubles lie 1024 apart, so a final 1
// is lost. 1e19 is whole but beyond the int64 limit of about 9.22e18, and a string holding digits
// is not converted.
TEST(JsonIntegerRule, Table) {
    struct Case {
        string value;
        bool ok;
        std::int64_t result;
    } cases[] = {
        {"3", true, 3},       {"3.0", true, 3},      {"3e0", true, 3},     {"-0", true, 0},
        {"4.0", true, 4},     {"3.5", false, 0},     {"-3.5", false, 0},   {"1e19", false, 0},
        {"-1e19", false, 0},  {"9e18", true, 9000000000000000000LL},     {"-9e18", true, -9000000000000000000LL},
        {"9000000000000000001", true, 9000000000000000000LL}, // rounded to the nearest double first
        {"9007199254740993", true, 9007199254740992LL},
        {"1e400", false, 0},  {"\"4\"", false, 0},   {"true", false, 0},   {"null", false, 0},
        {"[4]", false, 0},
    };
    for (const Case & c : cases) {
        Json v;
        ASSERT_TRUE(read_value(c.value, &v)) << c.value;
        // No row expects this value, so a success that forgot to store its result would show.
        std::int64_t got = -12345;
        EXPECT_EQ(json_integer(&v, &got), c.ok) << c.value;
        if (c.ok) {
            EXPECT_EQ(got, c.result) << c.value;
        }
    }
    // JSON has no spelling for NaN, so the value is built by hand. Comparisons with NaN are false,
    // so a range check written only as "too small or too large" would let it through to the cast.
    Json nan;
    nan.kind = JSON_NUMBER;
    nan.number = std::nan("");
    std::int64_t got;
    EXPECT_FALSE(json_integer(&nan, &got));
    // Null is refused, not dereferenced, so the result of find can be passed on without checking
    // that the member exists.
    EXPECT_FALSE(json_integer(nullptr, &got));
}

// Quotes, backslashes and bytes below 0x20 are escaped, with the short form where JSON has one.
// The slash, 0x7f and bytes from 0x80 up pass unchanged, even 0xFF, which is not valid UTF-8.
// Lengths are given where the input holds a NUL.
TEST(JsonEscape, Table) {
    struct Case {
        string in, out;
    } cases[] = {
        {"", ""},
        {string("a\x01\"\x7f", 4), string("a\\u0001\\\"\x7f", 10)},
        {"\\/\b\f\n\r\t", "\\\\/\\b\\f\\n\\r\\t"},
        {string("\0\x1f", 2), "\\u0000\\u001f"},
        {"\xC3\xA9 \xFF", "\xC3\xA9 \xFF"},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(json_escape(c.in), c.out);
    }
}

// All 256 byte values go through in one string. Those from 0x80 up do not form valid UTF-8 in this
// order, so the round trip holds only while neither side validates or replaces them.
TEST(JsonEscape, RoundTripsThroughTheReader) {
    string all;
    for (int b = 0; b < 256; ++b) {
        all += static_cast<char>(b);
    }
    Json v;
    ASSERT_TRUE(parse_json("{\"s\":\"" + json_escape(all) + "\"}", v));
    EXPECT_EQ(v.find("s")->text, all);
}

} // namespace
