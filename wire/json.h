// The JSON reader of request bodies, the integer rule, and json_escape.
// Replies are assembled from fixed fragments; json_escape is the only writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum JsonKind : std::int32_t { JSON_NULL, JSON_BOOL, JSON_NUMBER, JSON_STRING, JSON_ARRAY, JSON_OBJECT };

struct JsonMember;

struct Json {
    std::int32_t kind = JSON_NULL;
    std::uint8_t boolean = 0;
    double number = 0.0;
    std::string text;
    std::vector<Json> items;
    std::vector<JsonMember> members; // document order, duplicates kept

    // The value of the first member named `name`, or null (also when this is
    // not an object).
    const Json * find(const char * name) const;
};

struct JsonMember {
    std::string key;
    Json value;
};

// Arrays and objects nest at most this deep; deeper input is a read failure,
// so a payload of brackets cannot exhaust the stack.
constexpr int kJsonMaxDepth = 128;

class JsonParser {
public:
    JsonParser(const char * first, const char * last) : cursor(first), end(last) {}

    Json value();
    void skip_whitespace();

    const char * cursor;
    const char * end;
    bool ok = true;

private:
    Json fail();
    Json literal();
    Json number();
    Json string();
    // Arrays and objects: elements between brackets, separated by commas.
    Json container(std::int32_t kind, char close);
    bool item(Json * array);
    bool member(Json * object);
    bool at(char c) const { return cursor < end && *cursor == c; }
    bool hex4(const char * p, std::uint32_t * out) const;

    int depth_ = 0;
};

// True when the whole text is one JSON object (trailing whitespace allowed).
bool parse_json(const std::string & text, Json & out);

// The integer rule: a number within +-9e18 whose truncation toward zero gives
// back the same double.
bool json_integer(const Json * v, std::int64_t * out);

// The escaped form of a byte string, without the surrounding quotes.
std::string json_escape(const std::string & s);
