// The qor-train command: the new user's path (init, prepare, run, average)
// and its exit codes.

#include "files/platform/file_platform.h"
#include "server_process.h"
#include "trainer_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct ToolRun {
    int code;
    std::string out; // standard output, then standard error
};

// Runs qor-train with `args`, each one argument (a path may hold spaces).
ToolRun qor_train(const std::vector<std::string> & args) {
    const ProgramRun run = run_program(QOR_TRAIN_TOOL, args);
    return ToolRun{run.status, run.out + run.err};
}

// The arguments as one line, for failure messages.
std::string joined(const std::vector<std::string> & args) {
    std::string line;
    for (const std::string & a : args) {
        line += (line.empty() ? "" : " ") + a;
    }
    return line;
}

TEST(QorTrainCommand, InitPrepareRunAverage) {
    ScratchDir dir;
    const std::string model = test_model("tiny-llama.gguf");
    write_file(dir.file("t.jsonl"), learnable_texts());
    const std::string a = dir.file("a.gguf"), s = dir.file("s.json"), b = dir.file("b.gguf"), c = dir.file("c.gguf");

    ToolRun r = qor_train({ "init", "--model", model, "--out", a, "--rank", "4", "--alpha", "8", "--targets",
                            "attn_q,attn_v", "--seed", "3" });
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(AdapterFile(a).names.size(), 16u);  // 4 layers x 2 targets x (A, B)

    r = qor_train({ "prepare", "--model", model, "--texts", dir.file("t.jsonl"), "--out", s, "--steps", "6",
                    "--batch-size", "4" });
    ASSERT_EQ(r.code, 0) << r.out;

    r = qor_train({ "run", "--model", model, "--adapter", a, "--shard", s, "--out", b, "--lr", "5e-3", "--threads",
                    "2", "--log", dir.file("log"), "--stage-file", dir.file("stage") });
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("step 6/6 loss "), std::string::npos) << r.out;  // plain lines off a terminal
    EXPECT_NE(r.out.find("eval before: per-token loss "), std::string::npos);
    EXPECT_NE(r.out.find("eval after:  per-token loss "), std::string::npos);
    EXPECT_NE(r.out.find("signature: mean "), std::string::npos);
    EXPECT_EQ(read_file(dir.file("stage")), "opt-done");
    EXPECT_TRUE(unchanged_tensors(AdapterFile(a), AdapterFile(b)).size() < 16u);

    r = qor_train({ "average", "--a", a, "--b", b, "--wa", "0.5", "--wb", "0.5", "--out", c });
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(file_exists(c));
}

TEST(QorTrainCommand, ErrorsPrintTheMessageAndExitNonZero) {
    ScratchDir dir;
    const std::string model = test_model("tiny-llama.gguf");
    const std::string texts = dir.file("t.jsonl");
    write_file(texts, "{\"text\": \"one line of text\"}\n");
    write_file(dir.file("bad.jsonl"), "{\"text\": \"fine\"}\n\nplain words\n");
    const std::string plain = dir.file("t.txt");
    write_file(plain, "one plain text\n");
    const uint64_t model_hash = file_hash(model);
    const struct { std::vector<std::string> args; int code; std::string text; } cases[] = {
        { {}, 2, "qor-train: a command is required" },
        { { "fly" }, 2, "unknown command 'fly'" },
        { { "--fly" }, 2, "qor-train: unknown option --fly" },
        { { "init", "--model", "m.gguf" }, 2, "--out is required" },
        { { "prepare", "--model", "m", "--texts", "t", "--out", "o", "--steps", "x", "--batch-size", "1" }, 2,
            "--steps expects an integer" },
        { { "average", "--a", "x", "--b", "y", "--out", "z", "--bogus", "1" }, 2, "unknown option --bogus" },
        { { "run", "--model", "m", "--adapter", "a", "stray" }, 2, "qor-train run: unexpected argument 'stray'" },
        // what the library takes
        { { "run", "--model", "m", "--adapter", "a", "--shard", "s", "--out", "o", "--threads", "513" }, 2,
            "qor-train run: --threads must be between 1 and 512, got 513" },
        { { "prepare", "--model", "m", "--texts", "t", "--out", "o", "--steps", "1", "--batch-size", "1",
            "--format", "csv" }, 2, "--format expects jsonl, text or paragraphs, got 'csv'" },
        { { "run", "--model", "m", "--adapter", "a", "--shard", "s", "--out", "o", "--keep-last", "1" }, 2,
            "unexpected argument '1'" },
        { { "eval", "--model", "m" }, 2, "--texts is required" },
        { { "--help" }, 0, "usage:" },
        { { "run", "--model", "m", "--help" }, 0, "usage:" },
        // a base model that does not load: our message, then the backend's reason under it
        { { "prepare", "--model", dir.file("none.gguf"), "--texts", texts, "--out", "o", "--steps", "1",
            "--batch-size", "1" }, 1, "  gguf_init_from_file: failed to open GGUF file" },
        { { "average", "--a", dir.file("x"), "--b", "y", "--out", "z" }, 1,
            "qor-train: cannot read adapter A: " + dir.file("x") },
        { { "prepare", "--model", "m", "--texts", dir.file("none"), "--out", "o", "--steps", "1", "--batch-size",
            "1" }, 1, "qor-train: cannot open texts file: " + dir.file("none") },
        { { "prepare", "--model", model, "--texts", dir.file("bad.jsonl"), "--out", "o", "--steps", "1",
            "--batch-size", "1" }, 1, "qor-train: texts file line 3 has no \"text\" string: plain words" },
        // outputs naming an input are refused before any work
        { { "init", "--model", model, "--out", model }, 1,
            "qor-train: the output is the same file as the base model: " + model },
        { { "run", "--model", model, "--adapter", "a", "--shard", "s", "--out", model }, 1,
            "qor-train: --out is the same file as --model or --shard: " + model },
        { { "prepare", "--model", model, "--texts", texts, "--out", texts, "--steps", "2", "--batch-size", "1" }, 1,
            "qor-train: --out is the same file as --model or --texts: " + texts },
        { { "prepare", "--model", model, "--texts", plain, "--format", "text", "--out", plain, "--steps", "2",
            "--batch-size", "1" }, 1, "qor-train: --out is the same file as --model or --texts: " + plain },
        { { "prepare", "--model", model, "--texts", texts, "--out", model, "--steps", "2", "--batch-size", "1" }, 1,
            "qor-train: --out is the same file as --model or --texts: " + model },
    };
    for (const auto & c : cases) {
        const ToolRun r = qor_train(c.args);
        const std::string command = joined(c.args);
        EXPECT_EQ(r.code, c.code) << command << "\n" << r.out;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << command << "\n" << r.out;
    }
    EXPECT_EQ(read_file(texts), "{\"text\": \"one line of text\"}\n");
    EXPECT_EQ(read_file(plain), "one plain text\n");
    EXPECT_EQ(file_hash(model), model_hash);
}

// "<label> <number>" in the tool's output, or NaN.
double number_after(const std::string & out, const std::string & label) {
    const size_t at = out.find(label);
    return at == std::string::npos ? NAN : atof(out.c_str() + at + label.size());
}

// The adapter written is the one of the best evaluation, and eval measures
// the same per-token loss of it on the same texts; --keep-last writes the
// last one instead.
TEST(QorTrainCommand, RunWritesTheBestEvaluatedAdapterAndEvalAgrees) {
    ScratchDir dir;
    const std::string model = test_model("tiny-llama.gguf");
    const std::string texts = dir.file("t.txt"), s = dir.file("s.json"), a = dir.file("a.gguf");
    write_file(texts, "the cat sat on the mat\none two three four five\nred green blue yellow\n");
    ASSERT_EQ(qor_train({ "init", "--model", model, "--out", a }).code, 0);
    ToolRun r = qor_train({ "prepare", "--model", model, "--texts", texts, "--format", "text", "--out", s,
                            "--steps", "8", "--batch-size", "2" });
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("texts: read 3, split 0 into 0 pieces of at most 64 tokens, kept 3, skipped 0"),
              std::string::npos) << r.out;

    for (const bool keep_last : { false, true }) {
        SCOPED_TRACE(keep_last ? "--keep-last" : "best");
        const std::string out = dir.file(keep_last ? "last.gguf" : "best.gguf");
        // an --out that exists keeps its permissions (here the user's alone)
        ASSERT_TRUE(write_private_file(out, false, "old", 3));
        const std::string permissions = file_permissions(out);
        ASSERT_NE(permissions, file_permissions(a)) << "not what a new file gets";
        // a large rate: the loss falls and then climbs, so the best is not the last
        std::vector<std::string> args = { "run", "--model", model, "--adapter", a, "--shard", s, "--out", out,
                                          "--lr", "0.05", "--eval-every", "2", "--threads", "2" };
        if (keep_last) {
            args.push_back("--keep-last");
        }
        r = qor_train(args);
        ASSERT_EQ(r.code, 0) << r.out;
        EXPECT_EQ(file_permissions(out), permissions);
        EXPECT_NE(r.out.find("eval at step 2/8: per-token loss "), std::string::npos) << r.out;
        const double step = number_after(r.out, "the adapter of step ");
        const double kept = number_after(r.out,
            "the adapter of step " + std::to_string((int) step) + ", per-token loss ");
        if (keep_last) {
            EXPECT_EQ(step, 8);
        }
        ASSERT_FALSE(std::isnan(kept)) << r.out;

        const ToolRun e = qor_train({ "eval", "--model", model, "--texts", texts, "--format", "text", "--threads",
                                      "2", "--adapter", out });
        ASSERT_EQ(e.code, 0) << e.out;
        EXPECT_NEAR(number_after(e.out, "isolated loss "), kept, 2e-3) << r.out << e.out;
        // each text of n tokens scores n - 1 positions
        long long positions = 0;
        const std::string shard = read_file(s);
        for (const char * p = strchr(shard.c_str() + shard.find("\"eval_real_len\""), '[') + 1; *p != ']';) {
            char * end = nullptr;
            const long n = strtol(p, &end, 10);
            if (end == p) { ++p; continue; }
            positions += n - 1;
            p = end;
        }
        EXPECT_NE(e.out.find(" nats/token over " + std::to_string(positions) + " tokens (perplexity "),
            std::string::npos)
            << e.out;
        const double bare = number_after(e.out, "bare model:       per-token loss ");
        const double before = number_after(r.out, "eval before: per-token loss ");
        EXPECT_NEAR(bare, before, 2e-3) << e.out << r.out;  // a fresh adapter changes nothing
    }

    // a diverged training leaves the adapter written before as it was
    const std::string last = dir.file("last.gguf");
    const uint64_t last_before = file_hash(last);
    r = qor_train({ "run", "--model", model, "--adapter", a, "--shard", s, "--out", last, "--lr", "1e38", "--steps",
                    "4", "--eval-every", "4", "--threads", "2", "--keep-last" });
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("qor-train: the trained adapter holds NaN or infinite values (the training diverged; a lower "
                         "--lr helps): " + last + " was not written"), std::string::npos) << r.out;
    EXPECT_EQ(file_hash(last), last_before);

    // the best adapter that cannot be moved over --out (a folder) says why
    const std::string folder = dir.file("folder");
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    r = qor_train({ "run", "--model", model, "--adapter", a, "--shard", s, "--out", folder, "--steps", "2",
                    "--threads", "2" });
    EXPECT_EQ(r.code, 1) << r.out;
    const std::string said = "qor-train: cannot write the adapter: " + folder + ": ";
    const size_t at = r.out.find(said);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_NE(r.out[at + said.size()], '\n') << "a reason follows: " << r.out;
}

} // namespace
