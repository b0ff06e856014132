// qor_prepare_texts: the three formats, long texts split at word boundaries
// into pieces the shard preparation keeps, --drop-long, line numbers, and
// the memory a huge text takes.

#include "trainer_fixture.h"
#include "files/utf8_path.h"

#include "llama.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// The "text" values of a JSONL file written by qor_prepare_texts (plain
// texts without escapes in these tests).
std::vector<std::string> texts_of(const std::string & path) {
    std::vector<std::string> out;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        const size_t a = line.find(": \"") + 3, b = line.rfind("\"}");
        out.push_back(line.substr(a, b - a));
    }
    return out;
}

int count_tokens(const std::string & model, const std::string & text) {
    const llama_model_ptr m = load_vocab(model);
    EXPECT_NE(m, nullptr) << model;
    return m ? -llama_tokenize(llama_model_get_vocab(m.get()), text.data(), (int32_t) text.size(), nullptr, 0, false, false)
             : 0;
}

std::string words(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? " " : "") + std::string("word") + std::to_string(i % 7) + ",";
    return s;
}

TEST(PrepareTexts, FormatsGiveTheirTexts) {
    ScratchDir dir;
    const std::string model = test_model("tiny-llama.gguf");
    const struct { int32_t format; std::string file; std::vector<std::string> texts; } cases[] = {
        { QOR_TEXTS_JSONL, "{\"text\": \"one\"}\n\n{\"text\": \"\"}\n{\"x\": 1, \"text\": \"two\"}\r\n",
          { "one", "two" } },
        { QOR_TEXTS_LINES, "first line\r\n  \nsecond {\"text\": \"x\"}\n", { "first line", "second {\\\"text\\\": \\\"x\\\"}" } },
        { QOR_TEXTS_PARAGRAPHS, "\nA first\nparagraph.\n\n\n \nSecond.\n", { "A first paragraph.", "Second." } },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.file);
        write_file(dir.file("in"), c.file);
        qor_texts_report r = {};
        char err[256] = "";
        ASSERT_EQ(qor_prepare_texts(model.c_str(), dir.file("in").c_str(), c.format, 0, dir.file("out").c_str(), &r,
                                    err, sizeof(err)), 0) << err;
        EXPECT_EQ(texts_of(dir.file("out")), c.texts);
        EXPECT_EQ(r.read, c.texts.size());
        EXPECT_EQ(r.kept, c.texts.size());
    }
}

TEST(PrepareTexts, LongTextsAreSplitAtWordBoundariesIntoPiecesTheShardKeeps) {
    ScratchDir dir;
    const std::string model = test_model("tiny-llama.gguf");
    const std::string long_text = words(150), one_word = std::string(300, 'q');
    write_file(dir.file("in"), "short text\n" + long_text + "\n" + one_word + "\n");
    qor_texts_report r = {};
    char err[256] = "";
    ASSERT_EQ(qor_prepare_texts(model.c_str(), dir.file("in").c_str(), QOR_TEXTS_LINES, 0, dir.file("out").c_str(), &r,
                                err, sizeof(err)), 0) << err;
    const std::vector<std::string> t = texts_of(dir.file("out"));
    EXPECT_EQ(r.read, 3u);
    EXPECT_EQ(r.split, 2u);
    EXPECT_EQ(r.kept, t.size());
    EXPECT_EQ(r.pieces + 1, t.size());
    ASSERT_GE(t.size(), 5u);

    // nothing lost: the pieces put back together are the texts; every piece
    // of the long sentence ends at a word, and the pieces are as long as fits
    std::string joined, word_run;
    size_t i = 1;
    for (; i < t.size() && joined.size() < long_text.size(); ++i) {
        joined += (joined.empty() ? "" : " ") + t[i];
        EXPECT_EQ(t[i].back(), ',') << t[i];
        EXPECT_LE(count_tokens(model, t[i]), 64) << t[i];
        if (joined.size() < long_text.size()) {  // the next word would not have fitted
            EXPECT_GT(count_tokens(model, t[i] + " " + t[i + 1].substr(0, t[i + 1].find(' '))), 64) << t[i];
        }
    }
    EXPECT_EQ(joined, long_text);
    for (; i < t.size(); ++i) {
        word_run += t[i];
        EXPECT_LE(count_tokens(model, t[i]), 64);
        if (i + 1 < t.size()) {  // cut between characters, as late as fits
            EXPECT_GT(count_tokens(model, t[i] + t[i + 1].substr(0, 1)), 64) << t[i];
        }
    }
    EXPECT_EQ(word_run, one_word);

    // the shard keeps every piece
    ASSERT_EQ(qor_prepare_shard(model.c_str(), dir.file("out").c_str(), dir.file("s.json").c_str(), 1, 1, 1, err,
                                sizeof(err)), 0) << err;
    const std::string shard = read_file(dir.file("s.json"));
    EXPECT_NE(shard.find("\"examples\": " + std::to_string(t.size()) + ", \"skipped_long\": 0"), std::string::npos);

    // or, asked to, leaves the long texts out
    ASSERT_EQ(qor_prepare_texts(model.c_str(), dir.file("in").c_str(), QOR_TEXTS_LINES, 1, dir.file("out").c_str(), &r,
                                err, sizeof(err)), 0) << err;
    EXPECT_EQ(texts_of(dir.file("out")), std::vector<std::string>{ "short text" });
    EXPECT_EQ(r.skipped, 2u);
}

// A line of kB from /proc/self/status ("VmHWM", "VmRSS"); -1 when absent.
long long status_kb(const std::string & key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size() + 1, key + ":") == 0) return std::atoll(line.c_str() + key.size() + 1);
    }
    return -1;
}

// A text of megabytes costs memory in proportion to it: the tokenizer sees
// one candidate piece at a time, never the whole text (whose tokenization
// took about 50 bytes per byte of text, so a line of a few GB took the host
// down). Measured as the peak resident memory during the call.
TEST(PrepareTexts, HugeTextIsSplitWithMemoryInProportionToIt) {
#ifdef _WIN32
    GTEST_SKIP() << "peak memory is read from /proc";
#endif
    ScratchDir dir;
    const std::string model = test_model("tiny-llama.gguf");
    const std::string text = words(1200000);  // 8.4 MB
    write_file(dir.file("in"), text + "\n");
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";  // the peak starts again from the present size
        if (!reset.flush() || status_kb("VmHWM") < 0) GTEST_SKIP() << "no peak-memory figures in /proc";
    }
    const long long before_kb = status_kb("VmRSS");
    qor_texts_report r = {};
    char err[256] = "";
    ASSERT_EQ(qor_prepare_texts(model.c_str(), dir.file("in").c_str(), QOR_TEXTS_LINES, 0, dir.file("out").c_str(), &r,
                                err, sizeof(err)), 0) << err;
    const long long grown = (status_kb("VmHWM") - before_kb) * 1024;
    EXPECT_LT(grown, 6 * (long long) text.size()) << "peak growth " << grown << " bytes for a text of " << text.size();

    const std::vector<std::string> t = texts_of(dir.file("out"));
    EXPECT_EQ(r.split, 1u);
    EXPECT_EQ(r.pieces, t.size());
    std::string joined;
    for (const std::string & piece : t) joined += (joined.empty() ? "" : " ") + piece;
    EXPECT_EQ(joined, text);
    for (size_t i = 0; i + 1 < t.size(); i += t.size() / 8) {
        EXPECT_LE(count_tokens(model, t[i]), 64) << t[i];
        EXPECT_GT(count_tokens(model, t[i] + " " + t[i + 1].substr(0, t[i + 1].find(' '))), 64) << t[i];
    }
}

// One text may hold at most 64 MiB: a longer line or paragraph is a file in
// another format than the one asked for, refused with its line number
// before it is read whole.
TEST(PrepareTexts, TextOfMoreThan64MiBIsRefusedWithItsLine) {
    ScratchDir dir;
    const std::string model = test_model("tiny-llama.gguf");
    const size_t limit = 64u << 20;
    write_file(dir.file("line"), "{\"text\": \"short\"}\n" + std::string(limit + 1, 'a') + "\nshort\n");
    write_file(dir.file("paragraph"), std::string(limit / 2, 'a') + "\n" + std::string(limit / 2, 'b') + "\n");
    const std::string refused = ": one text holds more than 64 MiB; break it into lines (or paragraphs) first";
    const struct { std::string in; int32_t format; std::string message; } cases[] = {
        { dir.file("line"), QOR_TEXTS_LINES, "texts file line 2" + refused },
        { dir.file("line"), QOR_TEXTS_JSONL, "texts file line 2" + refused },
        { dir.file("line"), QOR_TEXTS_PARAGRAPHS, "texts file line 2" + refused },
        { dir.file("paragraph"), QOR_TEXTS_PARAGRAPHS, "texts file line 2" + refused },
    };
    for (const auto & c : cases) {
        char err[256] = "";
        EXPECT_EQ(qor_prepare_texts(model.c_str(), c.in.c_str(), c.format, 0, dir.file("out").c_str(), nullptr, err,
                                    sizeof(err)), -1);
        EXPECT_EQ(std::string(err), c.message);
        EXPECT_FALSE(file_exists(dir.file("out")));
    }
}

// Paths are UTF-8, also on Windows, whose narrow file calls would read them
// in the ANSI code page: the model, the texts and the output in a folder
// whose name is not ASCII.
TEST(PrepareTexts, PathsInAFolderWithANonAsciiNameOpen) {
    ScratchDir dir;
    const std::string folder = dir.file("dir\xC3\xB6");
    ASSERT_TRUE(std::filesystem::create_directory(std::filesystem::u8path(folder)));
    const std::string model = folder + "/model.gguf", in = folder + "/t.txt", out = folder + "/t.jsonl";
    std::filesystem::copy_file(utf8_path(test_model("tiny-llama.gguf")), utf8_path(model));
    write_file(in, "one text\nanother text\n");
    char err[256] = "";
    ASSERT_EQ(qor_prepare_texts(model.c_str(), in.c_str(), QOR_TEXTS_LINES, 0, out.c_str(), nullptr, err, sizeof(err)),
              0) << err;
    EXPECT_EQ(texts_of(out), (std::vector<std::string>{ "one text", "another text" }));
}

TEST(PrepareTexts, FailuresNameTheProblemAndWriteNothing) {
    ScratchDir dir;
    const std::string model = test_model("tiny-llama.gguf");
    write_file(dir.file("bad"), "{\"text\": \"ok\"}\n\n{\"txt\": \"no\"}\n");
    write_file(dir.file("long"), words(100) + "\n");
    write_file(dir.file("blank"), "\n \n");
    const struct { std::string in; int32_t format; int32_t drop; std::string message; } cases[] = {
        { dir.file("bad"), QOR_TEXTS_JSONL, 0, "texts file line 3 has no \"text\" string: {\"txt\": \"no\"}" },
        { dir.file("none"), QOR_TEXTS_JSONL, 0, "cannot open texts file: " + dir.file("none") },
        // no UTF-8 (Windows converts paths from UTF-8)
        { dir.file("\xff\xfe"), QOR_TEXTS_JSONL, 0, "cannot open texts file: " + dir.file("\xff\xfe") },
        { dir.file("blank"), QOR_TEXTS_PARAGRAPHS, 0, "texts file has no examples" },
        { dir.file("long"), QOR_TEXTS_LINES, 1, "no texts left: every text is too long or has no tokens" },
        { dir.file("long"), 7, 0, "unknown texts format" },
    };
    for (const auto & c : cases) {
        char err[256] = "";
        EXPECT_EQ(qor_prepare_texts(model.c_str(), c.in.c_str(), c.format, c.drop, dir.file("out").c_str(), nullptr, err,
                                    sizeof(err)), -1);
        EXPECT_EQ(std::string(err), c.message);
        EXPECT_FALSE(file_exists(dir.file("out")));
    }
}

} // namespace
