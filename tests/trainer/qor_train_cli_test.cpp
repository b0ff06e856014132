// The qor-train command: the new user's path (init, prepare, run, average)
// and its exit codes.

#include "trainer_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>

namespace {

struct ToolRun {
    int code;
    std::string out;
};

ToolRun qor_train(const std::string & args) {
    const std::string cmd = std::string(QOR_TRAIN_TOOL) + " " + args + " 2>&1";
    FILE * p = popen(cmd.c_str(), "r");
    ToolRun r { -1, "" };
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
    const int status = pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST(QorTrainCommand, InitPrepareRunAverage) {
    ScratchDir dir;
    const std::string model = test_model("tiny-llama.gguf");
    write_file(dir.file("t.jsonl"), learnable_texts());
    const std::string a = dir.file("a.gguf"), s = dir.file("s.json"), b = dir.file("b.gguf"), c = dir.file("c.gguf");

    ToolRun r = qor_train("init --model " + model + " --out " + a + " --rank 4 --alpha 8 --targets attn_q,attn_v --seed 3");
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(AdapterFile(a).names.size(), 16u);  // 4 layers x 2 targets x (A, B)

    r = qor_train("prepare --model " + model + " --texts " + dir.file("t.jsonl") + " --out " + s +
                  " --steps 6 --batch-size 4");
    ASSERT_EQ(r.code, 0) << r.out;

    r = qor_train("run --model " + model + " --adapter " + a + " --shard " + s + " --out " + b +
                  " --lr 5e-3 --threads 2 --log " + dir.file("log") + " --stage-file " + dir.file("stage"));
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("step 6/6 loss "), std::string::npos) << r.out;  // plain lines off a terminal
    EXPECT_NE(r.out.find("eval before: loss "), std::string::npos);
    EXPECT_NE(r.out.find("eval after:  loss "), std::string::npos);
    EXPECT_NE(r.out.find("signature: mean "), std::string::npos);
    EXPECT_EQ(read_file(dir.file("stage")), "opt-done");
    EXPECT_TRUE(unchanged_tensors(AdapterFile(a), AdapterFile(b)).size() < 16u);

    r = qor_train("average --a " + a + " --b " + b + " --wa 0.5 --wb 0.5 --out " + c);
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(file_exists(c));
}

TEST(QorTrainCommand, ErrorsPrintTheMessageAndExitNonZero) {
    ScratchDir dir;
    const std::string model = test_model("tiny-llama.gguf");
    const std::string texts = dir.file("t.jsonl");
    write_file(texts, "{\"text\": \"one line of text\"}\n");
    const struct { std::string args; int code; std::string text; } cases[] = {
        { "", 2, "usage:" },
        { "fly", 2, "unknown command 'fly'" },
        { "init --model m.gguf", 2, "--out is required" },
        { "prepare --model m --texts t --out o --steps x --batch-size 1", 2, "--steps expects an integer" },
        { "average --a x --b y --out z --bogus 1", 2, "unknown option --bogus" },
        { "run --model m --adapter a stray", 2, "qor-train run: unexpected argument 'stray'" },
        { "--help", 0, "usage:" },
        { "run --model m --help", 0, "usage:" },
        // a base model that does not load: our message, then the backend's reason under it
        { "prepare --model " + dir.file("none.gguf") + " --texts " + texts + " --out o --steps 1 --batch-size 1", 1,
          "  gguf_init_from_file: failed to open GGUF file" },
        { "average --a " + dir.file("x") + " --b y --out z", 1, "qor-train: cannot read adapter A: " + dir.file("x") },
        { "prepare --model m --texts " + dir.file("none") + " --out o --steps 1 --batch-size 1", 1,
          "qor-train: cannot open texts file: " + dir.file("none") },
        // outputs naming an input are refused before any work
        { "init --model " + model + " --out " + model, 1,
          "qor-train: the output is the same file as the base model: " + model },
        { "run --model " + model + " --adapter a --shard s --out " + model, 1,
          "qor-train: --out is the same file as --model or --shard: " + model },
    };
    for (const auto & c : cases) {
        const ToolRun r = qor_train(c.args);
        EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << c.args << "\n" << r.out;
    }
}

} // namespace
