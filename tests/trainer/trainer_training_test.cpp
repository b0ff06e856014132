// Training end to end: both evaluation losses fall, the adapter moves from
// its fresh state, the base stays untouched, and the export is a loadable
// adapter that gives a new trainer the same loss.

#include "trainer_fixture.h"

#include "llama.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

// The step count goes to prepare and to both trainer specs, and the summary is checked against it,
// so the uses must stay in agreement.
constexpr int   k_steps = 30;
constexpr float k_lr    = 5e-3f;

// The grouped loss comes from rows joined into padded windows, the isolated one from rows scored
// separately, so padding weighs on the two differently.
struct Losses {
    float grouped = 0.0f;
    float isolated = 0.0f;
};

// Runs both evaluations on the trainer as it stands. EXPECT notes a failed call and lets the
// function return, as ASSERT would not compile here.
Losses evaluate(qor_trainer * t) {
    Losses l;
    EXPECT_EQ(qor_trainer_eval(t, &l.grouped), 0);
    EXPECT_EQ(qor_trainer_eval_isolated(t, &l.isolated), 0);
    return l;
}

class TrainerTraining : public ::testing::TestWithParam<const char *>, protected TrainerFiles {
protected:
    // Base classes are constructed before members, so dir from TrainerFiles is ready when this
    // initialiser uses it.
    std::string trained = dir.file("trained.gguf");

    // Two helpers supply the bases, and the suffix in the name decides between them:
    // "tiny-llama-f16.gguf" goes to trainer_model, "tiny-llama.gguf" to test_model.
    std::string model_path() const {
        const std::string name = GetParam();
        return name.find("-f16") != std::string::npos || name.find("-q8_0") != std::string::npos
                   ? trainer_model(name) : test_model(name);
    }
};

TEST_P(TrainerTraining, LossesFallAndTheExportCarriesOn) {
    const std::string model = model_path();
    write_file(texts, learnable_texts());
    make_adapter(model, adapter);
    prepare(model, texts, shard, k_steps, 4);
    // Taken before the trainer opens the base and compared after the export, so the check spans
    // training, evaluation and saving.
    const uint64_t base_hash = file_hash(model);

    const qor_trainer_spec spec = make_spec(model, adapter, shard, k_steps, 4, k_lr);
    std::string error;
    qor_trainer_ptr t = create_trainer(spec, &error);
    ASSERT_TRUE(t) << error;

    qor_adapter_signature fresh = {};
    ASSERT_EQ(qor_trainer_signature(t.get(), &fresh), 0);
    // With B at exactly zero the adapter adds nothing to the base, so the losses taken next are
    // those of the base model alone.
    EXPECT_EQ(fresh.mean_abs_b, 0.0);
    const Losses before = evaluate(t.get());

    qor_trainer_summary summary = {};
    ASSERT_EQ(qor_trainer_run(t.get(), nullptr, nullptr, &summary), 0);
    const Losses after = evaluate(t.get());
    // Each loss must drop by more than a quarter: a start of 4.0 has to end below 3.0.
    EXPECT_LT(after.grouped, 0.75f * before.grouped) << "before " << before.grouped;
    EXPECT_LT(after.isolated, 0.75f * before.isolated) << "before " << before.isolated;
    EXPECT_LT(summary.loss_tail_mean, summary.loss_head_mean);
    EXPECT_EQ(summary.losses_recorded, k_steps);
    // Evaluations ran before and after the run, and none of them may count as a step.
    EXPECT_EQ(summary.steps_done, (uint64_t) k_steps);
    EXPECT_GT(summary.signature.mean_abs_b, 0.0);
    EXPECT_EQ(summary.signature.n_values, fresh.n_values);

    ASSERT_EQ(qor_trainer_export(t.get(), trained.c_str()), 0);
    EXPECT_EQ(file_hash(model), base_hash);

    // same metadata, names and shapes as the starting file; B moved from zero
    const AdapterFile start(adapter), out(trained);
    EXPECT_EQ(out.kv, start.kv);
    // Names are compared as sorted copies, so the export may order its tensors differently from
    // the starting file.
    std::vector<std::string> a = start.names, b = out.names;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
    for (size_t i = 0; i < out.names.size(); ++i) {
        // Shapes are stored in parallel with names, so the position found by name picks the
        // matching shape. The assertion has to come first, because an end iterator would index
        // past the shapes.
        const auto it = std::find(start.names.begin(), start.names.end(), out.names[i]);
        ASSERT_NE(it, start.names.end());
        EXPECT_EQ(out.shapes[i], start.shapes[(size_t) (it - start.names.begin())]) << out.names[i];
    }
    // This covers the A tensors as well as B. While B is zero the gradient of A is zero too, so A
    // starts to learn only once B has moved, which takes more than one step.
    EXPECT_TRUE(unchanged_tensors(start, out).empty());

    // a new trainer from the export scores exactly what the trained one does
    const qor_trainer_spec again = make_spec(model, trained, shard, k_steps, 4, k_lr);
    qor_trainer_ptr t2 = create_trainer(again, &error);
    ASSERT_TRUE(t2) << error;
    const Losses reloaded = evaluate(t2.get());
    // No step was taken on the second trainer, so a gap beyond the 1e-4 tolerance would mean the
    // exported file lost part of the training.
    EXPECT_NEAR(reloaded.grouped, after.grouped, 1e-4f);
    EXPECT_NEAR(reloaded.isolated, after.isolated, 1e-4f);
}

INSTANTIATE_TEST_SUITE_P(Bases, TrainerTraining,
                         ::testing::Values("tiny-llama.gguf", "tiny-llama-f16.gguf", "tiny-llama-q8_0.gguf"),
                         [](const ::testing::TestParamInfo<const char *> & info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, and they must be unique: "tiny-llama-q8_0.gguf" becomes
                             // "tiny_llama_q8_0".
                             std::string s = info.param;
                             s = s.substr(0, s.find(".gguf"));
                             std::replace(s.begin(), s.end(), '-', '_');
                             return s;
                         });

// The export loads in llama.cpp itself and in the chat engine.
TEST(TrainerExport, LoadsInLlamaAndInChatAndTwoExportsAreIdentical) {
    // Declared first and so destroyed last, after the trainer, model and chat that were given
    // paths inside it.
    ScratchDir dir;
    const std::string model = test_model("tiny-llama.gguf");
    const std::string adapter = dir.file("a.gguf"), shard = dir.file("s.json"), texts = dir.file("t.jsonl");
    write_file(texts, learnable_texts());
    make_adapter(model, adapter);
    prepare(model, texts, shard, 2, 2);
    const qor_trainer_spec spec = make_spec(model, adapter, shard, 2, 2, 1e-2f);
    qor_trainer_ptr t = create_trainer(spec);
    ASSERT_TRUE(t);
    float loss = 0.0f;
    ASSERT_EQ(qor_trainer_step(t.get(), &loss), 0);
    ASSERT_EQ(qor_trainer_export(t.get(), dir.file("x1.gguf").c_str()), 0);
    ASSERT_EQ(qor_trainer_export(t.get(), dir.file("x2.gguf").c_str()), 0);
    // No step lies between the two exports, so the bytes must match; anything that varies from
    // save to save, such as a time stamp, would break this.
    EXPECT_EQ(read_file(dir.file("x1.gguf")), read_file(dir.file("x2.gguf")));

    const llama_model_ptr m = load_model(model, WeightLayout::repacked);
    ASSERT_NE(m, nullptr);
    // The temporary owner frees the adapter at the end of this statement, while the model it
    // belongs to is still alive.
    EXPECT_NE(llama_adapter_lora_ptr(llama_adapter_lora_init(m.get(), dir.file("x1.gguf").c_str())), nullptr);

    // and in our chat engine, on the chat variant of the same base
    char err[256] = "";
    const qor_chat_ptr chat(qor_chat_create(test_model("tiny-llama-chatml.gguf").c_str(), 256, 2, err, sizeof(err)));
    ASSERT_NE(chat, nullptr) << err;
    EXPECT_EQ(qor_chat_apply_adapter(chat.get(), dir.file("x1.gguf").c_str(), err, sizeof(err)), 0) << err;
    // The callback returns 1 at the first piece, which keeps the reply short. Such a stop is no
    // failure, so any result from 0 up passes.
    const int32_t sent = qor_chat_send(chat.get(), "hello", [](void *, const char *, int32_t) -> int32_t { return 1; },
                                       nullptr, err, sizeof(err));
    EXPECT_GE(sent, 0) << err;
}

} // namespace

namespace {

// A really trained model (attention that works) learns the texts quickly.
TEST(TrainerRealModel, TrainedModelLearnsTheTexts) {
    const std::string model = real_model("stories260K.gguf");
    // The model file is optional: without it the test is reported as skipped, and GTEST_SKIP
    // returns before anything uses the empty path.
    if (model.empty()) {
        GTEST_SKIP() << "skipped: stories260K.gguf not found in the shared models folder";
    }
    ScratchDir dir;
    const std::string texts = dir.file("t.jsonl"), shard = dir.file("s.json"), adapter = dir.file("a.gguf");
    write_file(texts, learnable_texts(1));  // a 512-token vocabulary: short texts
    make_adapter(model, adapter, 8);
    prepare(model, texts, shard, 20, 4);
    const qor_trainer_spec spec = make_spec(model, adapter, shard, 20, 4, 1e-3f);
    std::string error;
    qor_trainer_ptr t = create_trainer(spec, &error);
    ASSERT_TRUE(t) << error;
    const Losses before = evaluate(t.get());
    ASSERT_EQ(qor_trainer_run(t.get(), nullptr, nullptr, nullptr), 0);
    const Losses after = evaluate(t.get());
    // A stricter bar than the 0.75 asked of the tiny bases, and reached with 20 steps at 1e-3
    // instead of 30 at 5e-3.
    EXPECT_LT(after.isolated, 0.5f * before.isolated) << "before " << before.isolated;
    // most grouped positions predict pad after the short texts: it falls less
    EXPECT_LT(after.grouped, before.grouped);
}

} // namespace
