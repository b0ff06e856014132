// Damaged model and adapter files end in a failed create or apply call
// with the reason after the path, never in an abort of the process: every
// create call, the vocabulary-only loads of shard and texts preparation,
// the chat engine's and the trainer's adapter loads and averaging.

#include "damaged_files.h"
#include "fresh_adapter.h"
#include "qor_trainer.h"
#include "model_paths.h"
#include "scratch_dir.h"
#include "trainer_spec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

namespace {

const std::string k_base = test_model("tiny-llama-chatml.gguf");
// The same vocabulary with Q4_0 matrices: the vocabulary-only calls' faults
// copied at a sixth of the bytes.
const std::string k_q4_base = test_model("tiny-llama-q4_0.gguf");

// The reason each model fault is refused with.
const std::map<std::string, std::string> k_model_reasons = {
    { "block_count_0", "llama.block_count 0 is outside 1..512" },
    { "block_count_600", "llama.block_count 600 is outside 1..512" },
    { "rms_eps_nan", "llama.attention.layer_norm_rms_epsilon is nan" },
    { "rms_eps_negative", "llama.attention.layer_norm_rms_epsilon is -1e-05" },
    { "norm_q8_0", "tensor blk.0.attn_norm.weight is one-dimensional but stored as q8_0" },
    { "norm_q4_0", "tensor output_norm.weight is one-dimensional but stored as q4_0" },
    { "duplicate_token", "the vocabulary holds token 2 twice" },
    { "missing_byte_token", "the vocabulary has no token for byte <0x0A>" },
    { "cut_after_header", "runs past the end of the file (damaged or cut short)" },
    { "kv_type_out_of_range", "not a readable GGUF file (damaged or cut short)" },
    { "key_with_nul", "not a readable GGUF file (damaged or cut short)" },
    { "tensor_dims_overflow", "not a readable GGUF file (damaged or cut short)" },
    { "tensor_dims_overflow_with_zero", "not a readable GGUF file (damaged or cut short)" },
    { "architecture_not_a_string", "" },  // refused by llama.cpp's loader, which gives no reason
};

const std::map<std::string, std::string> k_adapter_reasons = {
    { "alpha_nan", "adapter.lora.alpha is nan" },
    { "alpha_infinite", "adapter.lora.alpha is inf" },
    { "alpha_not_float", "adapter.lora.alpha is not a float32" },
    { "weight_nan", ".lora_b holds a value that is not finite" },
    { "huge_tensor", "runs past the end of the file (damaged or cut short)" },
    { "empty_tensor_with_huge_rows", "" },  // refused by the loaders for its shape, whatever they say
    { "kv_type_out_of_range", "not a readable GGUF file (damaged or cut short)" },
    { "key_with_nul", "not a readable GGUF file (damaged or cut short)" },
    { "tensor_dims_overflow", "not a readable GGUF file (damaged or cut short)" },
    { "tensor_dims_overflow_with_zero", "not a readable GGUF file (damaged or cut short)" },
};

bool ends_with(const std::string & s, const std::string & tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The refusal of `model`: the call's message, the path, then our reason; a
// file only the loader refuses gets the message and the path alone.
void expect_refusal(const std::string & err, const std::string & message, const std::string & model,
                    const std::string & reason, const std::string & damage) {
    if (reason.empty()) {
        EXPECT_EQ(err, message + model) << damage;
        return;
    }
    EXPECT_TRUE(ends_with(err, reason)) << damage << ": " << err;
    EXPECT_EQ(err.rfind(message + model + ": ", 0), 0u) << err;
}

class DamagedFiles : public ::testing::Test {
protected:
    ScratchDir dir;
    std::string shard = dir.file("s.json");
    std::string adapter = dir.file("a.gguf");

    void SetUp() override {
        std::ofstream(dir.file("t.jsonl")) << "{\"text\": \"the cat sat on the mat\"}\n";
        char err[256] = "";
        ASSERT_EQ(qor_prepare_shard(k_base.c_str(), dir.file("t.jsonl").c_str(), shard.c_str(), 1, 1, 1, err,
                                    sizeof(err)), 0) << err;
        fresh_adapter_options o;
        o.model_path = k_base;
        o.out_path = adapter;
        o.rank = 2;
        o.targets = { "attn_q", "attn_v" };
        std::string error;
        ASSERT_TRUE(make_fresh_adapter(o, error)) << error;
    }

    qor_trainer_spec spec(const std::string & model, const std::string & adapter_path) const {
        static std::string m, a, s;
        m = model; a = adapter_path; s = shard;
        return adam_spec(m, a, s, 1, 1, 1e-3f, 1);
    }
};

TEST_F(DamagedFiles, TheGeneratorKnowsEveryFaultTested) {
    EXPECT_EQ(model_damages().size(), k_model_reasons.size());
    EXPECT_EQ(adapter_damages().size(), k_adapter_reasons.size());
}

TEST_F(DamagedFiles, EveryCreateCallRefusesADamagedModelWithTheReason) {
    for (const auto & [damage, reason] : k_model_reasons) {
        const std::string model = dir.file(damage + ".gguf");
        write_damaged_copy(k_base, model, damage);
        char err[512] = "";

        qor_stage st = qor_stage_create(model.c_str(), 0, -1, 64, 1, 1, err, sizeof(err));
        EXPECT_EQ(st, nullptr) << damage;
        qor_stage_destroy(st);
        expect_refusal(err, "stage: failed to load model: ", model, reason, damage);

        qor_chat chat = qor_chat_create(model.c_str(), 64, 1, err, sizeof(err));
        EXPECT_EQ(chat, nullptr) << damage;
        qor_chat_destroy(chat);
        expect_refusal(err, "chat: failed to load model: ", model, reason, damage);

        const qor_trainer_spec s = spec(model, adapter);
        qor_trainer * tr = qor_trainer_create(&s, err, sizeof(err));
        EXPECT_EQ(tr, nullptr) << damage;
        qor_trainer_destroy(tr);
        expect_refusal(err, "failed to load base model: ", model, reason, damage);
    }
}

// Shard and texts preparation read the vocabulary alone: only faults there
// (or in what every load reads first) refuse the model; the weights' faults
// do not matter.
TEST_F(DamagedFiles, ShardAndTextsPreparationCheckTheVocabulary) {
    // a line break, which a vocabulary without a token for byte 0x0A cannot spell
    const std::string texts = dir.file("nl.jsonl"), out = dir.file("out.json");
    std::ofstream(texts) << "{\"text\": \"Once upon\\na time\"}\n";
    const struct { const char * what; std::function<int32_t(const std::string &, char *, size_t)> prepare; } calls[] = {
        { "shard", [&](const std::string & model, char * err, size_t n) {
              return qor_prepare_shard(model.c_str(), texts.c_str(), out.c_str(), 1, 1, 1, err, n);
          } },
        { "texts", [&](const std::string & model, char * err, size_t n) {
              return qor_prepare_texts(model.c_str(), texts.c_str(), QOR_TEXTS_JSONL, 0, out.c_str(), nullptr, err, n);
          } },
    };
    for (const auto & [damage, reason] : k_model_reasons) {
        const std::string model = dir.file(damage + ".gguf");
        write_damaged_copy(k_q4_base, model, damage);
        for (const auto & call : calls) {
            char err[512] = "";
            const int32_t rc = call.prepare(model, err, sizeof(err));
            const bool vocabulary_fault = damage == "duplicate_token" || damage == "missing_byte_token";
            const bool read_first = damage == "cut_after_header" || damage == "architecture_not_a_string";
            if (vocabulary_fault || read_first || reason.find("GGUF file") != std::string::npos) {
                EXPECT_EQ(rc, -1) << call.what << ", " << damage;
                expect_refusal(err, "failed to load base model vocab: ", model, reason, damage);
            } else {
                EXPECT_EQ(rc, 0) << call.what << ", " << damage << ": " << err;
            }
        }
    }
}

TEST_F(DamagedFiles, DamagedAdaptersAreRefusedByChatTrainerAndAveraging) {
    qor_chat chat = qor_chat_create(k_base.c_str(), 64, 1, nullptr, 0);
    ASSERT_NE(chat, nullptr);
    for (const auto & [damage, reason] : k_adapter_reasons) {
        const std::string bad = dir.file(damage + ".gguf");
        write_damaged_copy(adapter, bad, damage);
        // with no reason of the checks, the loader's own refusal has none either
        const std::string after_path = reason.empty() ? "" : ": ";
        char err[512] = "";

        EXPECT_EQ(qor_chat_apply_adapter(chat, bad.c_str(), err, sizeof(err)), -1) << damage;
        EXPECT_TRUE(ends_with(err, reason)) << damage << ": " << err;
        EXPECT_EQ(std::string(err).rfind("chat: failed to load adapter: " + bad + after_path, 0), 0u) << err;

        const qor_trainer_spec s = spec(k_base, bad);
        qor_trainer * tr = qor_trainer_create(&s, err, sizeof(err));
        EXPECT_EQ(tr, nullptr) << damage;
        qor_trainer_destroy(tr);
        EXPECT_TRUE(ends_with(err, reason)) << damage << ": " << err;
        EXPECT_EQ(std::string(err).rfind("failed to load adapter: " + bad + after_path, 0), 0u) << err;

        const std::string out = dir.file("avg.gguf");
        EXPECT_EQ(qor_adapter_average(bad.c_str(), adapter.c_str(), 0.5f, 0.5f, out.c_str(), err, sizeof(err)), -1);
        EXPECT_EQ(qor_adapter_average(adapter.c_str(), bad.c_str(), 0.5f, 0.5f, out.c_str(), err, sizeof(err)), -1);
        if (!reason.empty()) {
            EXPECT_TRUE(ends_with(err, reason)) << damage << ": " << err;
            EXPECT_EQ(std::string(err).rfind("cannot read adapter B: " + bad + ": ", 0), 0u) << err;
            EXPECT_EQ(qor_adapter_average(bad.c_str(), adapter.c_str(), 0.5f, 0.5f, out.c_str(), err, sizeof(err)), -1);
            EXPECT_EQ(std::string(err).rfind("cannot read adapter A: " + bad + ": ", 0), 0u) << err;
        }
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    // the good adapter still applies after all of that
    EXPECT_EQ(qor_chat_apply_adapter(chat, adapter.c_str(), nullptr, 0), 0);
    qor_chat_destroy(chat);
}

} // namespace
