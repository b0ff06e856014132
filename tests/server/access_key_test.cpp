// Reading the access key file and comparing keys.
#include "access_key.h"
#include "access_key_cases.h"
#include "file_text.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The size limits apply to the key after one line end is removed. 15 bytes and a newline make 16
// bytes in the file but are refused, while the largest key plus a newline is accepted.
TEST(AccessKey, FileContentWithoutOneLineEnd) {
    const std::string k16 = "0123456789abcdef";
    struct Case {
        const char * name;
        std::string text;
        bool ok;
        std::string key;
    } cases[] = {
        {"plain", k16, true, k16},
        {"newline", k16 + "\n", true, k16},
        {"CR LF", k16 + "\r\n", true, k16},
        {"two newlines keep one", k16 + "\n\n", true, k16 + "\n"},
        {"inner blanks kept", " " + k16 + " x", true, " " + k16 + " x"},
        {"binary bytes", std::string("\0\x01\xff", 3) + k16, true, std::string("\0\x01\xff", 3) + k16},
        {"15 bytes", k16.substr(0, 15) + "\n", false, ""},
        {"empty", "", false, ""},
        {"largest", std::string(kMaxAccessKeyBytes, 'k') + "\n", true, std::string(kMaxAccessKeyBytes, 'k')},
        {"too long", std::string(kMaxAccessKeyBytes + 1, 'k'), false, ""},
    };
    const ScratchDir dir;
    const std::string path = dir.file("key");
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file(path, c.text));
        // The marker shows that a refused file leaves the caller's key as it was.
        std::string key = "untouched", error;
        ASSERT_EQ(read_access_key(path, &key, &error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(key, c.key);
        } else {
            EXPECT_EQ(key, "untouched");
            EXPECT_EQ(error, "key file must hold 16 to 4096 bytes: " + path);
        }
    }
    std::string key, error;
    EXPECT_FALSE(read_access_key("/nonexistent/key", &key, &error));
    EXPECT_EQ(error, "cannot read key file: /nonexistent/key");
}

// For this key the wrong ones include 1123456789abcdef and 0123456789abcdeF. The variant with a
// NUL appended would pass if the comparison treated keys as C strings. wrong_keys needs a key that
// is not empty.
TEST(AccessKey, OnlyTheSameBytesMatch) {
    const std::string key = "0123456789abcdef";
    EXPECT_TRUE(access_key_matches(key, key));
    EXPECT_FALSE(access_key_matches("", key));
    for (const WrongKey & other : wrong_keys(key)) {
        EXPECT_FALSE(access_key_matches(other.presented, key)) << other.name;
    }
}

} // namespace
