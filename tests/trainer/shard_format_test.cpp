// The shard scanner's rules and messages, the real-length rule, and the
// writer's exact layout.

#include "trainer/shard.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <climits>
#include <sstream>

namespace {

using rows = std::vector<token_row>;

struct ReaderCase {
    const char * name;
    const char * text;
    const char * error;  // nullptr: loads
    int32_t seq_len;
    rows train;
    rows eval;
    std::vector<int32_t> train_real_len;
};

const ReaderCase k_cases[] = {
    { "plain", R"({"seq_len": 2, "pad_token": 0, "train": [[5, 6]], "eval": [[7, 0]]})",
      nullptr, 2, { { 5, 6 } }, { { 7, 0 } }, {} },
    { "train_key_is_not_train_real_len",
      R"({"seq_len": 2, "pad_token": 0, "train_real_len": [1], "eval_real_len": [2], "train": [[5, 6]], "eval": [[7, 8]]})",
      nullptr, 2, { { 5, 6 } }, { { 7, 8 } }, { 1 } },
    { "letters_separate_numbers", R"({"seq_len": 3, "pad_token": 0, "train": [[5x6y7]], "eval": [[1,2,3]]})",
      nullptr, 3, { { 5, 6, 7 } }, { { 1, 2, 3 } }, {} },
    { "minus_before_blank_is_skipped", R"({"seq_len": 2, "pad_token": 0, "train": [[- 6, -7]], "eval": [[1,--2]]})",
      nullptr, 2, { { 6, -7 } }, { { 1, -2 } }, {} },
    // a file cut short is refused, wherever the cut is
    { "file_ends_inside_a_row", "{\"seq_len\": 2, \"pad_token\": 0, \"train\": [[5, 6]], \"eval\": [[7, 8",
      "shard file is cut short", 0, {}, {}, {} },
    { "file_ends_after_a_split", "{\"seq_len\": 2, \"pad_token\": 0, \"train\": [[5, 6]], \"eval\": [[7, 8]],\n",
      "shard file is cut short", 0, {}, {}, {} },
    { "meta_counts_the_rows",
      R"({"seq_len": 1, "pad_token": 0, "train": [[5], [6]], "eval": [[7]], "meta": {"steps": 1, "batch_size": 2, "examples": 1}})",
      nullptr, 1, { { 5 }, { 6 } }, { { 7 } }, {} },
    { "fewer_eval_rows_than_meta_says",
      R"({"seq_len": 1, "pad_token": 0, "train": [[5]], "eval": [[7]], "meta": {"steps": 1, "batch_size": 1, "examples": 2}})",
      "shard rows do not match its meta", 0, {}, {}, {} },
    { "fewer_train_rows_than_meta_says",
      R"({"seq_len": 1, "pad_token": 0, "train": [[5]], "eval": [[7]], "meta": {"steps": 2, "batch_size": 1, "examples": 1}})",
      "shard rows do not match its meta", 0, {}, {}, {} },
    { "text_after_split_is_not_read", R"({"seq_len": 1, "pad_token": 0, "train": [[5]] [[9, 9]], "eval": [[1]]})",
      nullptr, 1, { { 5 } }, { { 1 } }, {} },
    { "values_clamp_to_int32", R"({"seq_len": +2, "pad_token": -99999999999, "train": [[99999999999, -99999999999]], "eval": [[2147483647, -2147483648]]})",
      nullptr, 2, { { INT32_MAX, INT32_MIN } }, { { INT32_MAX, INT32_MIN } }, {} },
    { "seq_len_of_a_letter_is_zero", R"({"seq_len": x, "pad_token": 0, "train": [[5]], "eval": [[1]]})",
      "train row length != seq_len", 0, {}, {}, {} },
    { "missing_seq_len", R"({"pad_token": 0, "train": [[5]], "eval": [[1]]})",
      "shard is missing seq_len / pad_token", 0, {}, {}, {} },
    { "missing_pad_token", R"({"seq_len": 1, "train": [[5]], "eval": [[1]]})",
      "shard is missing seq_len / pad_token", 0, {}, {}, {} },
    { "no_colon_after_key", R"({"pad_token": 0, "seq_len"})",
      "shard is missing seq_len / pad_token", 0, {}, {}, {} },
    { "missing_train", R"({"seq_len": 1, "pad_token": 0, "eval": [[1]]})",
      "shard is missing train / eval rows", 0, {}, {}, {} },
    { "missing_eval", R"({"seq_len": 1, "pad_token": 0, "train": [[1]]})",
      "shard is missing train / eval rows", 0, {}, {}, {} },
    { "unexpected_between_rows", R"({"seq_len": 1, "pad_token": 0, "train": [[1] x [2]], "eval": [[1]]})",
      "shard is missing train / eval rows", 0, {}, {}, {} },
    { "train_real_len_mismatch", R"({"seq_len": 1, "pad_token": 0, "train": [[1], [2]], "train_real_len": [1], "eval": [[1]]})",
      "train_real_len size mismatch", 0, {}, {}, {} },
    { "eval_real_len_mismatch", R"({"seq_len": 1, "pad_token": 0, "train": [[1]], "eval": [[1]], "eval_real_len": [1, 1]})",
      "eval_real_len size mismatch", 0, {}, {}, {} },
    { "empty_train_split", R"({"seq_len": 1, "pad_token": 0, "train": [], "eval": [[1]]})",
      "shard has empty train or eval split", 0, {}, {}, {} },
    { "train_row_too_long", R"({"seq_len": 1, "pad_token": 0, "train": [[1, 2]], "train_real_len": [1], "eval": [[1]]})",
      "train row length != seq_len", 0, {}, {}, {} },
    { "eval_row_too_short", R"({"seq_len": 2, "pad_token": 0, "train": [[1, 2]], "eval": [[1]]})",
      "eval row length != seq_len", 0, {}, {}, {} },
};

class ShardReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ShardReader, ScansAndChecks) {
    const ReaderCase & c = GetParam();
    ScratchDir dir;
    const std::string path = dir.file("shard.json");
    write_file(path, c.text);

    shard_data shard;
    std::string error;
    const bool ok = load_shard(path.c_str(), shard, error);
    if (c.error != nullptr) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, c.error);
        return;
    }
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(shard.seq_len, c.seq_len);
    EXPECT_EQ(shard.train, c.train);
    EXPECT_EQ(shard.eval, c.eval);
    EXPECT_EQ(shard.train_real_len, c.train_real_len);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShardReader, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<ReaderCase> & info) { return std::string(info.param.name); });

TEST(ShardReaderFile, MissingFileNamesThePath) {
    shard_data shard;
    std::string error;
    EXPECT_FALSE(load_shard("/nonexistent/s.json", shard, error));
    EXPECT_EQ(error, "cannot open shard file: /nonexistent/s.json");
    EXPECT_FALSE(load_shard("", shard, error));
    EXPECT_EQ(error, "cannot open shard file: ");
}

TEST(ShardReaderScanners, IntAfterReadsSignsAndBlanks) {
    int32_t v = -1;
    EXPECT_TRUE(parse_int_after("\"k\":\v\f\t -42x", "k", v));
    EXPECT_EQ(v, -42);
    EXPECT_TRUE(parse_int_after("\"k\": -", "k", v));
    EXPECT_EQ(v, 0);
    EXPECT_FALSE(parse_int_after("\"kk\": 1", "k", v));
}

TEST(RealLength, EntryOrTrailingPads) {
    const rows r = { { 4, 5, 0, 0 }, { 0, 0, 0, 0 }, { 4, 0, 5, 0 } };
    struct { std::vector<int32_t> real_len; size_t row; size_t expect; } cases[] = {
        { {}, 0, 2 },             // trailing pads stripped
        { {}, 1, 0 },             // only pads
        { {}, 2, 3 },             // an inner pad stays
        { { 3, 3, 3 }, 0, 3 },    // the entry wins
        { { 0, -5, 1 }, 1, 0 },   // negative: nothing
        { { 9, 9, 9 }, 2, 4 },    // past the row: the whole row, never more
    };
    for (const auto & c : cases) {
        EXPECT_EQ(real_length(r, c.real_len, 0, c.row), c.expect) << "row " << c.row;
    }
}

TEST(ShardWriter, ExactLayoutAndRoundTrip) {
    shard_data s;
    s.seq_len = 3;
    s.pad_token = 2;
    s.train = { { 1, 5, 2 }, { 7, 8, 9 } };
    s.train_real_len = { 2, 3 };
    s.eval = { { -4, 2, 2 } };
    s.eval_real_len = { 1 };
    shard_meta meta;
    meta.seed = 4000000000u;
    meta.steps = 1;
    meta.batch_size = 2;
    meta.examples = 1;
    meta.skipped_long = 7;

    std::ostringstream out;
    write_shard(out, s, meta);
    EXPECT_EQ(out.str(),
              "{\n"
              "  \"seq_len\": 3,\n"
              "  \"pad_token\": 2,\n"
              "  \"train\": [[1, 5, 2], [7, 8, 9]],\n"
              "  \"train_real_len\": [2, 3],\n"
              "  \"eval\": [[-4, 2, 2]],\n"
              "  \"eval_real_len\": [1],\n"
              "  \"meta\": {\"source\": \"qor_prepare_shard (on-device prep v1)\", \"seed\": -294967296, "
              "\"steps\": 1, \"batch_size\": 2, \"examples\": 1, \"skipped_long\": 7}\n"
              "}\n");

    ScratchDir dir;
    write_file(dir.file("s.json"), out.str());
    shard_data back;
    std::string error;
    ASSERT_TRUE(load_shard(dir.file("s.json").c_str(), back, error)) << error;
    EXPECT_EQ(back.train, s.train);
    EXPECT_EQ(back.eval, s.eval);
    EXPECT_EQ(back.train_real_len, s.train_real_len);
    EXPECT_EQ(back.eval_real_len, s.eval_real_len);
    EXPECT_EQ(back.pad_token, 2);

    // the file cut anywhere before its closing brace is refused
    const std::string whole = out.str();
    const size_t closing = whole.rfind('}');
    for (size_t cut = 0; cut < closing; ++cut) {
        write_file(dir.file("s.json"), whole.substr(0, cut));
        shard_data part;
        EXPECT_FALSE(load_shard(dir.file("s.json").c_str(), part, error)) << "cut at " << cut;
    }
}

TEST(ShardScanner, RowCutByTheEndOfTheTextIsStillARow) {
    rows out;
    EXPECT_TRUE(parse_rows(R"("eval": [[7, 8)", "eval", out));
    EXPECT_EQ(out, (rows { { 7, 8 } }));
}

TEST(ShardWriter, EmptySplitAndEmptyRow) {
    std::ostringstream out;
    write_rows_json(out, "eval", {}, {});
    EXPECT_EQ(out.str(), "  \"eval\": [],\n  \"eval_real_len\": []");
    std::ostringstream out2;
    write_rows_json(out2, "train", { {} }, { 0 });
    EXPECT_EQ(out2.str(), "  \"train\": [[]],\n  \"train_real_len\": [0]");
}

} // namespace
