#pragma once
// The shard file: tokenised rows for training and evaluation, written by
// shard preparation and read by trainer creation. The file is valid JSON as
// written, but the reader is a small scanner that finds each key by its
// quoted name and reads numbers; it is not a general JSON parser.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

using token_row = std::vector<int32_t>;

struct shard_data {
    int32_t seq_len   = 0;
    int32_t pad_token = 0;
    std::vector<token_row> train;
    std::vector<token_row> eval;
    std::vector<int32_t> train_real_len;  // may be empty
    std::vector<int32_t> eval_real_len;   // may be empty
};

// How many leading tokens of rows[i] are real: the real-length entry when
// the list is non-empty (0 for an entry of 0 or less, never more than the
// row holds), otherwise the row without its trailing pad tokens.
size_t real_length(const std::vector<token_row> & rows, const std::vector<int32_t> & real_len,
                   int32_t pad_token, size_t i);

// Writer: one split as `  "name": [[..], ..],\n  "name_real_len": [..]`.
void write_rows_json(std::ostream & out, const char * name, const std::vector<token_row> & rows,
                     const std::vector<int32_t> & real_len);

struct shard_meta {
    uint32_t seed       = 0;
    int32_t  steps      = 0;
    int32_t  batch_size = 0;
    uint64_t examples   = 0;
    uint64_t skipped_long = 0;
};

// The whole file in its fixed layout.
void write_shard(std::ostream & out, const shard_data & shard, const shard_meta & meta);

// Scanner readers over the whole file text; each takes the first occurrence
// of the key enclosed in double quotes.
bool parse_int_after(const std::string & text, const char * key, int32_t & out);
bool parse_rows(const std::string & text, const char * key, std::vector<token_row> & out);
void parse_flat(const std::string & text, const char * key, std::vector<int32_t> & out);

// Reads and validates a shard file. On failure returns false with the
// message in `error`.
bool load_shard(const char * path, shard_data & shard, std::string & error);
