// Reading a shard: the key scanners, the loader and its checks.

#include "trainer/shard.h"
#include "files/utf8_path.h"

#include <climits>
#include <fstream>
#include <iterator>

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Position just past the first occurrence of "key" (quotes included), or npos.
size_t after_key(const std::string & text, const char * key) {
    const std::string quoted = std::string("\"") + key + "\"";
    const size_t at = text.find(quoted);
    return at == std::string::npos ? at : at + quoted.size();
}

// Reads the digits at text[pos..], clamped to the int32 range once the sign
// is applied; pos ends after the last digit.
int32_t read_digits(const std::string & text, size_t & pos, bool negative) {
    int64_t value = 0;
    const int64_t limit = negative ? -(int64_t) INT32_MIN : (int64_t) INT32_MAX;
    while (pos < text.size() && is_digit(text[pos])) {
        if (value < limit) {
            value = value * 10 + (text[pos] - '0');
            if (value > limit) {
                value = limit;
            }
        }
        ++pos;
    }
    return (int32_t) (negative ? -value : value);
}

// Inside an array, a number is a '-' directly followed by digits, or digits.
bool starts_number(const std::string & text, size_t pos) {
    if (is_digit(text[pos])) {
        return true;
    }
    return text[pos] == '-' && pos + 1 < text.size() && is_digit(text[pos + 1]);
}

int32_t read_array_number(const std::string & text, size_t & pos) {
    const bool negative = text[pos] == '-';
    if (negative) {
        ++pos;
    }
    return read_digits(text, pos, negative);
}

// Position just past the first `opener` after "key", or npos.
size_t value_after_key(const std::string & text, const char * key, char opener) {
    const size_t end = after_key(text, key);
    if (end == std::string::npos) {
        return end;
    }
    const size_t at = text.find(opener, end);
    return at == std::string::npos ? at : at + 1;
}

// The numbers of an array from pos up to its ']' (left unread), stepping
// over anything else.
void read_numbers(const std::string & text, size_t & pos, std::vector<int32_t> & out) {
    while (pos < text.size() && text[pos] != ']') {
        if (starts_number(text, pos)) {
            out.push_back(read_array_number(text, pos));
        } else {
            ++pos;
        }
    }
}

} // namespace

bool parse_int_after(const std::string & text, const char * key, int32_t & out) {
    size_t pos = value_after_key(text, key, ':');
    if (pos == std::string::npos) {
        return false;
    }
    while (pos < text.size() && (is_blank(text[pos]) || text[pos] == '\v' || text[pos] == '\f')) {
        ++pos;
    }
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    out = read_digits(text, pos, negative);
    return true;
}

bool parse_rows(const std::string & text, const char * key, std::vector<token_row> & out) {
    size_t pos = value_after_key(text, key, '[');
    if (pos == std::string::npos) {
        return false;
    }
    while (pos < text.size()) {
        const char c = text[pos];
        if (is_blank(c) || c == ',') {
            ++pos;
            continue;
        }
        if (c == ']') {
            return true;
        }
        if (c != '[') {
            return false;
        }
        ++pos;
        token_row row;
        read_numbers(text, pos, row);
        out.push_back(std::move(row));
        if (pos < text.size()) {
            ++pos;  // the row's ']'
        }
    }
    return true;
}

void parse_flat(const std::string & text, const char * key, std::vector<int32_t> & out) {
    size_t pos = value_after_key(text, key, '[');
    if (pos != std::string::npos) {
        read_numbers(text, pos, out);
    }
}

size_t real_length(const std::vector<token_row> & rows, const std::vector<int32_t> & real_len,
                   int32_t pad_token, size_t i) {
    const token_row & row = rows[i];
    if (!real_len.empty()) {
        const int32_t n = real_len[i];
        if (n <= 0) {
            return 0;
        }
        // An entry past the row's end is taken as the whole row: no reader
        // may run off the row.
        return (size_t) n < row.size() ? (size_t) n : row.size();
    }
    size_t n = row.size();
    while (n > 0 && row[n - 1] == pad_token) {
        --n;
    }
    return n;
}

namespace {

// A shard is one object: a file that does not end with the brace that
// closes it was cut short (an interrupted copy or download), and what the scanners
// found in it is only a part. The meta written with the rows, when present,
// must count the rows that were found.
bool check_complete(const std::string & text, const shard_data & shard, std::string & error) {
    // every brace outside the strings closed, the last one at the end
    int64_t depth = 0;
    bool in_string = false;
    size_t last = std::string::npos;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            --depth;
        }
        if (!is_blank(c)) {
            last = i;
        }
    }
    if (in_string || depth != 0 || last == std::string::npos || text[last] != '}') {
        error = "shard file is cut short";
        return false;
    }
    if (after_key(text, "meta") == std::string::npos) {
        return true;
    }
    int32_t examples = 0, steps = 0, batch_size = 0;
    if (parse_int_after(text, "examples", examples) && (int64_t) shard.eval.size() != (int64_t) examples) {
        error = "shard rows do not match its meta";
        return false;
    }
    if (parse_int_after(text, "steps", steps) && parse_int_after(text, "batch_size", batch_size) &&
        (int64_t) shard.train.size() != (int64_t) steps * batch_size) {
        error = "shard rows do not match its meta";
        return false;
    }
    return true;
}

} // namespace

bool load_shard(const char * path, shard_data & shard, std::string & error) {
    std::ifstream in(utf8_path(path));
    if (!in) {
        error = std::string("cannot open shard file: ") + path;
        return false;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    if (!parse_int_after(text, "seq_len", shard.seq_len) || !parse_int_after(text, "pad_token", shard.pad_token)) {
        error = "shard is missing seq_len / pad_token";
        return false;
    }
    if (!parse_rows(text, "train", shard.train) || !parse_rows(text, "eval", shard.eval)) {
        error = "shard is missing train / eval rows";
        return false;
    }
    parse_flat(text, "train_real_len", shard.train_real_len);
    parse_flat(text, "eval_real_len", shard.eval_real_len);

    if (!shard.train_real_len.empty() && shard.train_real_len.size() != shard.train.size()) {
        error = "train_real_len size mismatch";
        return false;
    }
    if (!shard.eval_real_len.empty() && shard.eval_real_len.size() != shard.eval.size()) {
        error = "eval_real_len size mismatch";
        return false;
    }
    if (shard.train.empty() || shard.eval.empty()) {
        error = "shard has empty train or eval split";
        return false;
    }
    for (const token_row & row : shard.train) {
        if (row.size() != (size_t) shard.seq_len) {
            error = "train row length != seq_len";
            return false;
        }
    }
    for (const token_row & row : shard.eval) {
        if (row.size() != (size_t) shard.seq_len) {
            error = "eval row length != seq_len";
            return false;
        }
    }
    return check_complete(text, shard, error);
}
