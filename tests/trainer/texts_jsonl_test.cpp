// Decoding the "text" string of one texts-file line.

#include "trainer/texts_jsonl.h"

#include <gtest/gtest.h>

namespace {

struct LineCase {
    const char * line;
    bool ok;
    const char * text;  // expected bytes when ok
};


const LineCase k_lines[] = {
    { R"({"text": "hello"})", true, "hello" },
    { "{\"id\": 3, \"text\":\t \"a b\", \"x\": 1}", true, "a b" },
    { R"({"text": "q\"b\\s\/f\bF\fn\nr\rt\t"})", true, "q\"b\\s/f\bF\fn\nr\rt\t" },
    { R"({"text": "caf\u00e9 \u00E9"})", true, "caf\xC3\xA9 \xC3\xA9" },
    { R"({"text": "\u0041\u07ff\u20ac"})", true, "A\xDF\xBF\xE2\x82\xAC" },
    { R"({"text": "\ud83d\ude00"})", true, "\xF0\x9F\x98\x80" },
    { R"({"text": "\ud83dx"})", true, "\xED\xA0\xBDx" },
    { R"({"text": "\ud83d\u0041"})", true, "\xED\xA0\xBD" "A" },
    { R"({"text": "\ude00"})", true, "\xED\xB8\x80" },
    { "{\"text\": \"raw \xC3\xA9 bytes\"}", true, "raw \xC3\xA9 bytes" },
    { R"({"text": ""})", true, "" },
    { R"({"text": "closed" trailing junk)", true, "closed" },
    { R"({"text": "\ud83d\uZZ00"})", false, nullptr },
    { R"({"text": "\u12"})", false, nullptr },
    { R"({"text": "\x"})", false, nullptr },
    { "{\"text\": \"ends in backslash\\", false, nullptr },
    { R"({"text": "never closed)", false, nullptr },
    { R"({"text": 5})", false, nullptr },
    { R"({"context": "a"})", false, nullptr },
    { R"({"text" "no colon"})", false, nullptr },
    { "{}", false, nullptr },
    // only the top-level member counts: never a value or a nested object
    { R"({"title":"text","body":"X","text":"Y"})", true, "Y" },
    { R"({"note": "say \"text\": \"no\"", "text": "yes"})", true, "yes" },
    { R"({"meta": {"text": "Z", "x": [1, "]"]}, "n": -1.5e3, "ok": true, "text": "Y"})", true, "Y" },
    { R"( {"te\u0078t": "escaped key"})", true, "escaped key" },
    { R"({"meta": {"text": "Z"}})", false, nullptr },
    { R"({"title": "text"})", false, nullptr },
    { R"("text": "not an object")", false, nullptr },
    { R"({"a": "open, "text": "x"})", false, nullptr },
};

TEST(TextsLine, DecodesOrRefuses) {
    for (const LineCase & c : k_lines) {
        std::string text;
        EXPECT_EQ(decode_text_line(c.line, text) == text_line::ok, c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(text, c.text) << c.line;
        }
    }
}

// A value longer than the bound is reported as such, but the whole line is
// still checked: a bad escape after the bound is malformed.
TEST(TextsLine, TooLongValuesAreCheckedToTheEnd) {
    std::string text;
    EXPECT_EQ(decode_text_line(R"({"text": "abcd"})", text, 4), text_line::ok);
    EXPECT_EQ(text, "abcd");
    EXPECT_EQ(decode_text_line(R"({"text": "abcde"})", text, 4), text_line::too_long);
    EXPECT_EQ(decode_text_line(R"({"text": "ab\u00e9"})", text, 3), text_line::too_long);
    EXPECT_EQ(decode_text_line(R"({"text": "abcde\q"})", text, 4), text_line::malformed);
    EXPECT_EQ(decode_text_line(R"({"text": "abcde)", text, 4), text_line::malformed);
}

TEST(TextsLine, BlankLines) {
    EXPECT_TRUE(is_blank_line(""));
    EXPECT_TRUE(is_blank_line(" \t\r"));
    EXPECT_FALSE(is_blank_line(" x "));
    EXPECT_FALSE(is_blank_line("\v"));
}

} // namespace
