// Shard preparation: the rows it makes, its determinism, the texts-file
// rules and its refusals (which leave an existing shard untouched).

#include "trainer_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

class PrepareShard : public ::testing::Test, protected TrainerFiles {
protected:

    std::string prepare_error(const std::string & lines, int steps = 1, int batch = 1, uint32_t seed = 1) {
        write_file(texts, lines);
        char err[256] = "";
        EXPECT_EQ(qor_prepare_shard(model.c_str(), texts.c_str(), shard.c_str(), seed, steps, batch, err, sizeof(err)), -1);
        return err;
    }
    std::string prepared(const std::string & lines, int steps, int batch, uint32_t seed = 1) {
        write_file(texts, lines);
        prepare(model, texts, shard, steps, batch, seed);
        return read_file(shard);
    }
};

std::string line_of(const std::string & shard, const std::string & key) {
    const size_t at = shard.find("  \"" + key + "\": ");
    return at == std::string::npos ? "" : shard.substr(at, shard.find('\n', at) - at);
}

// "w0 w1 ... w{n-1}": single-token words in the llama test vocabulary
std::string words(int n, const char * word = "the") {
    std::string s;
    for (int k = 0; k < n; ++k) s += (k ? " " : "") + std::string(word);
    return s;
}

TEST_F(PrepareShard, OneExampleRepeatedWithoutShuffling) {
    const std::string shard = prepared("{\"text\": \"" + words(10) + "\"}\n", 3, 2);
    EXPECT_EQ(line_of(shard, "seq_len"), "  \"seq_len\": 10,");
    const std::string row = line_of(shard, "eval").substr(std::string("  \"eval\": [").size());
    const std::string one = row.substr(0, row.size() - 2);  // the row without "],"
    EXPECT_EQ(std::count(one.begin(), one.end(), ','), 9);
    std::string six;
    for (int r = 0; r < 6; ++r) six += (r ? ", " : "") + one;
    EXPECT_EQ(line_of(shard, "train"), "  \"train\": [" + six + "],");
    EXPECT_EQ(line_of(shard, "train_real_len"), "  \"train_real_len\": [10, 10, 10, 10, 10, 10],");
    EXPECT_EQ(line_of(shard, "eval_real_len"), "  \"eval_real_len\": [10],");
    EXPECT_NE(shard.find("\"examples\": 1, \"skipped_long\": 0}"), std::string::npos);
    // the vocabulary has no pad token: its end-of-sequence token pads
    EXPECT_EQ(line_of(shard, "pad_token"), "  \"pad_token\": 2,");
}

TEST_F(PrepareShard, SixtyFourTokensIsTheLimit) {
    const std::string shard = prepared("{\"text\": \"" + words(64) + "\"}\n{\"text\": \"" + words(65) + "\"}\n"
                                       "{\"text\": \"" + words(3, "cat") + "\"}\n", 1, 2);
    EXPECT_EQ(line_of(shard, "seq_len"), "  \"seq_len\": 64,");
    EXPECT_EQ(line_of(shard, "eval_real_len"), "  \"eval_real_len\": [64, 3],");
    EXPECT_NE(shard.find("\"examples\": 2, \"skipped_long\": 1}"), std::string::npos);

    // a text far past the cap counts as skipped like any other long one
    const std::string huge = words(1 << 20);
    const std::string with_huge = prepared("{\"text\": \"" + huge + "\"}\n{\"text\": \"the cat\"}\n", 1, 1);
    EXPECT_NE(with_huge.find("\"examples\": 1, \"skipped_long\": 1}"), std::string::npos);
    EXPECT_EQ(prepare_error("{\"text\": \"" + huge + "\"}\n"), "no examples survived tokenization / length cap");
}

TEST_F(PrepareShard, BlankLinesAndEmptyTextsAreSkipped) {
    const std::string shard = prepared("\n  \t\r\n{\"text\": \"\"}\n{\"text\": \"the cat\"}\r\n\n", 1, 1);
    EXPECT_NE(shard.find("\"examples\": 1,"), std::string::npos);
    EXPECT_EQ(prepare_error("{\"text\": \"\"}\n\n{\"text\": \"\"}\n"), "texts file has no examples");
    EXPECT_EQ(prepare_error("\n \n"), "texts file has no examples");
}

TEST_F(PrepareShard, SameSeedSameBytesOtherSeedOtherOrderOnly) {
    std::string lines;
    for (int k = 1; k <= 8; ++k) lines += "{\"text\": \"" + words(k, "cat") + "\"}\n";
    const std::string a = prepared(lines, 4, 2, 7);
    const std::string b = prepared(lines, 4, 2, 7);
    const std::string c = prepared(lines, 4, 2, 8);
    EXPECT_EQ(a, b);
    EXPECT_NE(line_of(a, "train"), line_of(c, "train"));
    EXPECT_EQ(line_of(a, "eval"), line_of(c, "eval"));
    EXPECT_EQ(line_of(a, "eval_real_len"), line_of(c, "eval_real_len"));
    std::string ra = line_of(a, "train_real_len"), rc = line_of(c, "train_real_len");
    std::sort(ra.begin(), ra.end());
    std::sort(rc.begin(), rc.end());
    EXPECT_EQ(ra, rc) << "the same rows in another order";
    EXPECT_NE(a.find("\"seed\": 7, \"steps\": 4, \"batch_size\": 2, \"examples\": 8,"), std::string::npos);
}

// Five examples of 1..5 tokens: the training order is the Fisher-Yates
// shuffle driven by SplitMix64 (whose first output for seed 0 is the
// published 0xE220A8397B1DCDAF), repeated after five rows.
TEST_F(PrepareShard, ShuffleOrderForKnownSeeds) {
    std::string lines;
    for (int k = 1; k <= 5; ++k) lines += "{\"text\": \"" + words(k, "cat") + "\"}\n";
    EXPECT_EQ(line_of(prepared(lines, 7, 1, 0), "train_real_len"), "  \"train_real_len\": [3, 4, 2, 5, 1, 3, 4],");
    EXPECT_EQ(line_of(prepared(lines, 5, 1, 7), "train_real_len"), "  \"train_real_len\": [5, 2, 4, 1, 3],");
}

TEST_F(PrepareShard, LargeSeedIsWrittenSigned) {
    const std::string shard = prepared("{\"text\": \"the cat\"}\n", 1, 1, 4000000000u);
    EXPECT_NE(shard.find("\"seed\": -294967296,"), std::string::npos);
}

TEST_F(PrepareShard, RefusalsLeaveAnExistingShardUntouched) {
    write_file(shard, "previous shard");
    struct Case { std::string lines; std::string message; };
    const Case cases[] = {
        { "{}\n", "texts file has a line without a \"text\" string" },
        { "{\"text\": \"ok\"}\n{\"text\": \"open\n", "texts file has a line without a \"text\" string" },
        { "{\"text\": \"bad \\q escape\"}\n", "texts file has a line without a \"text\" string" },
        { "{\"text\": \"" + words(70) + "\"}\n", "no examples survived tokenization / length cap" },
    };
    for (const Case & c : cases) {
        EXPECT_EQ(prepare_error(c.lines), c.message) << c.lines;
    }
    char err[256] = "";
    write_file(texts, "{\"text\": \"the cat\"}\n");
    EXPECT_EQ(qor_prepare_shard(nullptr, texts.c_str(), shard.c_str(), 1, 1, 1, err, sizeof(err)), -1);
    EXPECT_STREQ(err, "missing base_model_path / texts_path / out_shard_path");
    EXPECT_EQ(qor_prepare_shard(model.c_str(), texts.c_str(), shard.c_str(), 1, 0, 1, err, sizeof(err)), -1);
    EXPECT_STREQ(err, "steps and batch_size must be positive");
    EXPECT_EQ(qor_prepare_shard(model.c_str(), dir.file("none.jsonl").c_str(), shard.c_str(), 1, 1, 1, err, sizeof(err)), -1);
    EXPECT_EQ(std::string(err), "cannot open texts file: " + dir.file("none.jsonl"));
    // a path that is no UTF-8 names no file (Windows converts paths from UTF-8)
    const std::string not_utf8 = dir.file("\xff\xfe.jsonl");
    EXPECT_EQ(qor_prepare_shard(model.c_str(), not_utf8.c_str(), shard.c_str(), 1, 1, 1, err, sizeof(err)), -1);
    EXPECT_EQ(std::string(err), "cannot open texts file: " + not_utf8);
    EXPECT_EQ(qor_prepare_shard(dir.file("none.gguf").c_str(), texts.c_str(), shard.c_str(), 1, 1, 1, err, sizeof(err)), -1);
    EXPECT_EQ(std::string(err), "failed to load base model vocab: " + dir.file("none.gguf"));
    // steps x batch_size beyond what memory can hold ends with a message
    EXPECT_EQ(qor_prepare_shard(model.c_str(), texts.c_str(), shard.c_str(), 1, INT32_MAX, INT32_MAX, err, sizeof(err)), -1);
    EXPECT_STREQ(err, "steps x batch_size is too large: the training rows would not fit in memory");
    EXPECT_EQ(read_file(shard), "previous shard");

    const std::string unwritable = dir.file("no-dir/s.json");
    EXPECT_EQ(qor_prepare_shard(model.c_str(), texts.c_str(), unwritable.c_str(), 1, 1, 1, err, sizeof(err)), -1);
    EXPECT_EQ(std::string(err), "cannot write shard file: " + unwritable + ": No such file or directory");
}

#ifndef _WIN32
// Texts that do not fit the memory the process may have (they are read
// whole, to be shuffled) end in a failed call with the reason, never in the
// end of the process: in a child that may take 64 MiB more, 40 MB of short
// texts need more.
TEST_F(PrepareShard, TextsLargerThanTheMemoryAreRefused) {
    std::string lines;
    while (lines.size() < (40u << 20)) lines += "{\"text\": \"a\"}\n";
    write_file(texts, lines);
    lines = std::string();
    EXPECT_EQ(outcome_with_memory_bound(64ll << 20, [&](char * err, size_t n) {
                  return qor_prepare_shard(model.c_str(), texts.c_str(), shard.c_str(), 1, 1, 1, err, n);
              }),
              "out of memory while preparing the shard");
    EXPECT_FALSE(file_exists(shard));
}
#endif

// A vocabulary with a padding token of its own pads with it.
TEST_F(PrepareShard, VocabularyPadTokenIsUsed) {
    model = test_model("tiny-qwen2.gguf");
    const std::string shard = prepared("{\"text\": \"hello world\"}\n{\"text\": \"a b c d\"}\n", 1, 2);
    EXPECT_EQ(line_of(shard, "pad_token"), "  \"pad_token\": 151643,");
}

} // namespace
