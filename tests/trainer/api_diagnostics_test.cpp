// Diagnostics as the host sees them through trainer creation and training:
// which creations start a log period, and the stage marks of steps and runs.

#include "trainer_fixture.h"

#include <gtest/gtest.h>

namespace {

const std::string k_header = "--- qor_trainer_create: ggml log capture on ---\n";

class TrainerDiagnostics : public ::testing::Test {
protected:
    ScratchDir dir;
    std::string log = dir.file("t.log"), marks = dir.file("stage.txt");
    std::string model = test_model("tiny-llama.gguf");
    std::string adapter = dir.file("a.gguf"), shard = dir.file("s.json");

    void SetUp() override {
        make_adapter(model, adapter, 2);
        write_file(shard, R"({"seq_len": 3, "pad_token": 2, "train": [[10, 11, 12]], "eval": [[10, 11, 12]]})");
        qor_trainer_set_log_file(log.c_str());
        qor_trainer_set_stage_file(marks.c_str());
    }
    void TearDown() override {
        qor_trainer_set_log_file(nullptr);
        qor_trainer_set_stage_file(nullptr);
    }
};

TEST_F(TrainerDiagnostics, CreationStartsAPeriodOnlyPastItsArgumentChecks) {
    write_file(log, "earlier\n");
    qor_trainer_spec spec = make_spec(model, adapter, shard);
    spec.steps = 0;
    EXPECT_FALSE(create_trainer(spec));
    EXPECT_EQ(read_file(log), "earlier\n");

    const std::string missing = dir.file("missing.json");
    spec = make_spec(model, adapter, missing);
    EXPECT_FALSE(create_trainer(spec));
    EXPECT_EQ(read_file(log), k_header) << "a new period, then the shard failed";

    spec = make_spec(model, adapter, shard);
    qor_trainer_ptr t = create_trainer(spec);
    ASSERT_TRUE(t);
    const std::string text = read_file(log);
    EXPECT_EQ(text.substr(0, k_header.size()), k_header);
    EXPECT_NE(text.find("llama_model_loader"), std::string::npos) << "the backend's log reaches the file";
}

TEST_F(TrainerDiagnostics, StageMarksOfStepsAndRuns) {
    qor_trainer_spec spec = make_spec(model, adapter, shard, 2);
    qor_trainer_ptr t = create_trainer(spec);
    ASSERT_TRUE(t);
    float loss = 0.0f;
    ASSERT_EQ(qor_trainer_step(t.get(), &loss), 0);
    EXPECT_EQ(read_file(marks), "opt-done");
    ASSERT_EQ(qor_trainer_eval(t.get(), &loss), 0);
    EXPECT_EQ(read_file(marks), "opt-done") << "evaluation writes no marks";

    struct Seen { std::string path; std::vector<std::string> marks; } seen { marks, {} };
    ASSERT_EQ(qor_trainer_run(t.get(), [](void * ud, int32_t, int32_t, float) -> int32_t {
        Seen * s = (Seen *) ud;
        s->marks.push_back(read_file(s->path));
        return 0;
    }, &seen, nullptr), 0);
    EXPECT_EQ(seen.marks, (std::vector<std::string> { "opt-done", "opt-done" }));

    // a run whose first step fails leaves the mark of its start
    write_file(shard, R"({"seq_len": 1, "pad_token": 2, "train": [[2]], "eval": [[10]]})");
    spec = make_spec(model, adapter, shard, 2);
    qor_trainer_ptr empty = create_trainer(spec);
    ASSERT_TRUE(empty);
    EXPECT_EQ(qor_trainer_run(empty.get(), nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(read_file(marks), "epoch-enter");
}

} // namespace
