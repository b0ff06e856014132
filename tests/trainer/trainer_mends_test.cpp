// The faults of the pinned llama.cpp on the training path, each mended in
// our patch set or in how the trainer calls it.

#include "trainer_fixture.h"

#include <gtest/gtest.h>

namespace {

class TrainerMends : public ::testing::Test {
protected:
    ScratchDir dir;
    std::string texts = dir.file("texts.jsonl");
    std::string shard = dir.file("shard.json");
    std::string adapter = dir.file("adapter.gguf");
    std::string out = dir.file("out.gguf");

    void SetUp() override { write_file(texts, learnable_texts()); }

    // One step on `model` with an adapter on all seven projections whose B
    // tensors start non-zero; returns the tensors that did not move.
    std::vector<std::string> one_step_unchanged(const std::string & model) {
        make_adapter(model, adapter);
        fill_b_tensors(adapter);
        prepare(model, texts, shard, 1, 4);
        const qor_trainer_spec spec = make_spec(model, adapter, shard, 1, 4, 1e-3f);
        std::string error;
        TrainerPtr t = create_trainer(spec, &error);
        EXPECT_TRUE(t) << error;
        if (!t) {
            return { "<no trainer>" };
        }
        float loss = 0.0f;
        EXPECT_EQ(qor_trainer_step(t.get(), &loss), 0);
        EXPECT_EQ(qor_trainer_export(t.get(), out.c_str()), 0);
        return unchanged_tensors(AdapterFile(adapter), AdapterFile(out));
    }
};

// Attention reads K and V from the cache, whose write has no backward pass:
// without the mend the k and v pairs get no gradient and never train.
TEST_F(TrainerMends, EveryPairOfAllSevenProjectionsMovesInOneStep) {
    for (const char * model : { "tiny-llama.gguf", "tiny-qwen2.gguf", "tiny-qwen3.gguf" }) {
        EXPECT_EQ(one_step_unchanged(test_model(model)), std::vector<std::string>()) << model;
    }
}

// A 24-layer model with 168 pairs overflowed the training graph's node budget.
TEST_F(TrainerMends, DeepModelWithManyPairsTrains) {
    EXPECT_EQ(one_step_unchanged(test_model("llama-24l.gguf")), std::vector<std::string>());
}

// Repacked Q4_0 weights lack an operation of the backward pass.
TEST_F(TrainerMends, RepackableQuantisedBaseTrains) {
    EXPECT_EQ(one_step_unchanged(test_model("tiny-llama-q4_0.gguf")), std::vector<std::string>());
}

} // namespace
