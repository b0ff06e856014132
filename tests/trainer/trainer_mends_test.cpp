// The faults of the pinned llama.cpp on the training path, each mended in
// our patch set or in how the trainer calls it.

#include "trainer_fixture.h"

#include <gtest/gtest.h>

namespace {

class TrainerMends : public ::testing::Test, protected TrainerFiles {
protected:

    void SetUp() override { write_file(texts, learnable_texts()); }

    // One step on `model` with an adapter on all seven projections whose B
    // tensors start non-zero; returns the tensors that did not move.
    std::vector<std::string> one_step_unchanged(const std::string & model) {
        make_adapter(model, adapter);
        fill_b_tensors(adapter);
        prepare(model, texts, shard, 1, 4);
        const qor_trainer_spec spec = make_spec(model, adapter, shard, 1, 4, 1e-3f);
        std::string error;
        qor_trainer_ptr t = create_trainer(spec, &error);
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

#include "reference.h"
#include "llama.h"

#include <cmath>

namespace {

// Mean cross-entropy of next-token labels over one window, decoded through
// llama.cpp's ordinary (cache) attention path.
double reference_window_loss(const std::string & model_path, const std::string & adapter_path,
                             const std::vector<llama_token> & tokens, llama_token last_label) {
    const llama_model_ptr model = load_model(model_path);
    EXPECT_NE(model, nullptr) << model_path;
    if (!model) {
        return NAN;
    }
    llama_adapter_lora_ptr lora(llama_adapter_lora_init(model.get(), adapter_path.c_str()));
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = cp.n_batch = cp.n_ubatch = (uint32_t) tokens.size();
    cp.type_k = cp.type_v = GGML_TYPE_F32;
    cp.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_DISABLED;
    const llama_context_ptr ctx(llama_init_from_model(model.get(), cp));
    llama_adapter_lora * adapters[] = { lora.get() };
    float scale = 1.0f;
    llama_set_adapters_lora(ctx.get(), adapters, 1, &scale);

    llama_batch batch = llama_batch_init((int32_t) tokens.size(), 0, 1);
    for (size_t k = 0; k < tokens.size(); ++k) {
        batch.token[k] = tokens[k];
        batch.pos[k] = (llama_pos) k;
        batch.n_seq_id[k] = 1;
        batch.seq_id[k][0] = 0;
        batch.logits[k] = true;
    }
    batch.n_tokens = (int32_t) tokens.size();
    EXPECT_EQ(llama_decode(ctx.get(), batch), 0);
    llama_batch_free(batch);
    const int32_t n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(model.get()));
    double total = 0.0;
    for (size_t k = 0; k < tokens.size(); ++k) {
        const float * row = llama_get_logits_ith(ctx.get(), (int32_t) k);
        const llama_token label = k + 1 < tokens.size() ? tokens[k + 1] : last_label;
        double m = row[0];
        for (int32_t v = 1; v < n_vocab; ++v) m = std::max(m, (double) row[v]);
        double s = 0.0;
        for (int32_t v = 0; v < n_vocab; ++v) s += std::exp((double) row[v] - m);
        total += m + std::log(s) - row[label];
    }
    return total / (double) tokens.size();
}

// The training graph attends to the freshly computed K and V: its loss must
// equal that of the ordinary decode through the cache.
TEST_F(TrainerMends, TrainingAttentionMatchesTheDecodePath) {
    const std::string model = test_model("tiny-qwen2.gguf");
    make_adapter(model, adapter);
    fill_b_tensors(adapter);
    // one evaluation row of 256 real tokens with batch_size 1: one datapoint
    // that fills the window exactly
    std::string row, real_len;
    std::vector<llama_token> tokens;
    for (int k = 0; k < 256; ++k) {
        tokens.push_back(100 + (k * 37) % 900);
        row += (k ? ", " : "") + std::to_string(tokens.back());
    }
    write_file(shard, "{\"seq_len\": 256, \"pad_token\": 5, \"train\": [[" + row + "]], \"eval\": [[" + row + "]]}");
    const qor_trainer_spec spec = make_spec(model, adapter, shard, 1, 1);
    std::string error;
    qor_trainer_ptr t = create_trainer(spec, &error);
    ASSERT_TRUE(t) << error;
    float loss = 0.0f;
    ASSERT_EQ(qor_trainer_eval(t.get(), &loss), 0);
    EXPECT_NEAR(loss, reference_window_loss(model, adapter, tokens, 5), 2e-3);
}

} // namespace
