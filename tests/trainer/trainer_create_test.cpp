// Creation: every refusal message in its order, what it leaves behind, and
// the error-buffer convention.

#include "trainer_fixture.h"

#include "ggml-cpp.h"
#include "gguf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

class TrainerCreate : public ::testing::Test, protected TrainerFiles {
protected:

    void SetUp() override {
        make_adapter(model, adapter, 2);
        write_shard_rows("[[10, 11, 12]]", "5");
    }
    void write_shard_rows(const std::string & rows, const std::string & pad) {
        write_file(shard, "{\"seq_len\": 3, \"pad_token\": " + pad + ", \"train\": " + rows + ", \"eval\": " + rows + "}");
    }
    std::string create_error(const qor_trainer_spec & spec) {
        std::string error;
        qor_trainer_ptr t = create_trainer(spec, &error);
        EXPECT_FALSE(t);
        return error;
    }
};

TEST_F(TrainerCreate, RefusalsInOrder) {
    const qor_trainer_spec good = make_spec(model, adapter, shard);
    const std::string missing = "spec is missing base_model_path / adapter_in_path / shard_path";
    char err[256] = "";
    EXPECT_EQ(qor_trainer_create(nullptr, err, sizeof(err)), nullptr);
    EXPECT_STREQ(err, missing.c_str());

    struct Case { const char * what; void (*change)(qor_trainer_spec &); std::string message; };
    const std::string bad_model = dir.file("no-model.gguf"), bad_adapter = dir.file("no-adapter.gguf");
    static std::string s_bad_model, s_bad_adapter;
    s_bad_model = bad_model;
    s_bad_adapter = bad_adapter;
    const Case cases[] = {
        { "null base", [](qor_trainer_spec & s) { s.base_model_path = nullptr; }, missing },
        { "null adapter", [](qor_trainer_spec & s) { s.adapter_in_path = nullptr; }, missing },
        { "null shard", [](qor_trainer_spec & s) { s.shard_path = nullptr; }, missing },
        { "steps 0", [](qor_trainer_spec & s) { s.steps = 0; }, "spec steps and batch_size must be positive" },
        { "batch -1", [](qor_trainer_spec & s) { s.batch_size = -1; }, "spec steps and batch_size must be positive" },
        { "lr 0", [](qor_trainer_spec & s) { s.learning_rate = 0.0f; }, "spec optimizer values out of range" },
        { "lr NaN", [](qor_trainer_spec & s) { s.learning_rate = NAN; }, "spec optimizer values out of range" },
        { "beta1 > 1", [](qor_trainer_spec & s) { s.adam_beta1 = 1.5f; }, "spec optimizer values out of range" },
        { "eps < 0", [](qor_trainer_spec & s) { s.adam_eps = -1.0f; }, "spec optimizer values out of range" },
        { "wd > 1", [](qor_trainer_spec & s) { s.weight_decay = 2.0f; }, "spec optimizer values out of range" },
        { "more threads than ggml's most", [](qor_trainer_spec & s) { s.n_threads = INT32_MAX; }, "n_threads is above 512" },
        { "empty shard path", [](qor_trainer_spec & s) { s.shard_path = ""; }, "cannot open shard file: " },
        // no UTF-8 (Windows converts paths from UTF-8)
        { "shard path not UTF-8", [](qor_trainer_spec & s) { s.shard_path = "\xff\xfe.json"; },
          "cannot open shard file: \xff\xfe.json" },
        { "missing model", [](qor_trainer_spec & s) { s.base_model_path = s_bad_model.c_str(); },
          "failed to load base model: " + bad_model },
        { "missing adapter", [](qor_trainer_spec & s) { s.adapter_in_path = s_bad_adapter.c_str(); },
          "failed to load adapter: " + bad_adapter },
    };
    for (const Case & c : cases) {
        qor_trainer_spec spec = good;
        c.change(spec);
        const std::string got = create_error(spec);
        EXPECT_EQ(got.substr(0, c.message.size()), c.message) << c.what;
        if (c.message.back() == ' ') {
            EXPECT_EQ(got, c.message) << c.what;
        }
    }
}

// Shards a model cannot take: token ids outside its vocabulary (a -1 pad
// label included) would index past the scores, and a window of length 0
// would make the backend choose the model's own context length.
TEST_F(TrainerCreate, RefusesShardsTheModelCannotTake) {
    const qor_trainer_spec spec = make_spec(model, adapter, shard);
    write_shard_rows("[[10, 11, 12]]", "-1");
    EXPECT_EQ(create_error(spec), "shard pad_token is outside the model vocabulary");
    write_shard_rows("[[10, 11, 32000]]", "5");
    EXPECT_EQ(create_error(spec), "shard has a token id outside the model vocabulary");
    write_shard_rows("[[10, -3, 12]]", "5");
    EXPECT_EQ(create_error(spec), "shard has a token id outside the model vocabulary");
    write_file(shard, R"({"seq_len": 0, "pad_token": 0, "train": [[]], "eval": [[]]})");
    EXPECT_EQ(create_error(spec), "context length after padding does not match datapoint length");
}

TEST_F(TrainerCreate, AdapterForAnotherArchitectureOrWithoutPairs) {
    const std::string qwen_adapter = dir.file("qwen.gguf");
    make_adapter(test_model("tiny-qwen2.gguf"), qwen_adapter, 2);
    qor_trainer_spec spec = make_spec(model, qwen_adapter, shard);
    EXPECT_EQ(create_error(spec), "failed to load adapter: " + qwen_adapter);

    // a valid adapter file that holds no A/B pair
    const std::string empty = dir.file("empty.gguf");
    gguf_context_ptr g(gguf_init_empty());
    gguf_set_val_str(g.get(), "general.type", "adapter");
    gguf_set_val_str(g.get(), "general.architecture", "llama");
    gguf_set_val_str(g.get(), "adapter.type", "lora");
    gguf_set_val_f32(g.get(), "adapter.lora.alpha", 4.0f);
    ASSERT_TRUE(gguf_write_to_file(g.get(), empty.c_str(), false));
    spec.adapter_in_path = empty.c_str();
    EXPECT_EQ(create_error(spec), "adapter has no trainable tensors");
}

#ifndef _WIN32
// A shard larger than the memory the process may have ends in a failed
// create with the reason, never in the end of the process: in a child that
// may take 48 MiB more, the shard's text alone needs more.
TEST_F(TrainerCreate, ShardLargerThanTheMemoryIsRefused) {
    std::string rows = "[";
    while (rows.size() < (40u << 20)) rows += "[10, 11, 12], ";
    rows += "[10, 11, 12]]";
    write_shard_rows(rows, "5");
    rows = std::string();
    const qor_trainer_spec spec = make_spec(model, adapter, shard);
    EXPECT_EQ(outcome_with_memory_bound(48ll << 20, [&](char * err, size_t n) {
                  qor_trainer * t = qor_trainer_create(&spec, err, n);
                  qor_trainer_destroy(t);
                  return t != nullptr ? 0 : -1;
              }),
              "out of memory while creating the trainer");
}
#endif

TEST_F(TrainerCreate, ErrorBufferConvention) {
    qor_trainer_spec spec = make_spec(model, adapter, shard);
    char err[8];
    memset(err, 'x', sizeof(err));
    qor_trainer_ptr ok(qor_trainer_create(&spec, err, sizeof(err)));
    ASSERT_TRUE(ok);
    EXPECT_EQ(err[0], 'x') << "untouched on success";

    spec.steps = 0;
    EXPECT_EQ(qor_trainer_create(&spec, err, sizeof(err)), nullptr);
    EXPECT_STREQ(err, "spec st") << "truncated and terminated";
    EXPECT_EQ(qor_trainer_create(&spec, nullptr, 0), nullptr);
    EXPECT_EQ(qor_trainer_create(&spec, err, 0), nullptr);
    EXPECT_STREQ(err, "spec st");
}

TEST(TrainerNullHandles, EveryFunctionRefusesNull) {
    float loss = 0.0f;
    qor_adapter_signature sig = {};
    EXPECT_EQ(qor_trainer_step(nullptr, &loss), -1);
    EXPECT_EQ(qor_trainer_run(nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(qor_trainer_eval(nullptr, &loss), -1);
    EXPECT_EQ(qor_trainer_eval_isolated(nullptr, &loss), -1);
    EXPECT_EQ(qor_trainer_export(nullptr, "x"), -1);
    EXPECT_EQ(qor_trainer_signature(nullptr, &sig), -1);
    qor_trainer_destroy(nullptr);
}

} // namespace
