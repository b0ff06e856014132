// Adapters: apply, replace, remove, failures, and what each does to the
// logits and the conversation.

#include "chat_test_support.h"

#include <gtest/gtest.h>

#include <cmath>

static const std::string chatml_llama = test_model("tiny-llama-chatml.gguf");

static float max_abs_diff(const std::vector<float> & a, const std::vector<float> & b) {
    float d = 0.0f;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        d = std::fmax(d, std::fabs(a[i] - b[i]));
    }
    return d;
}

class ChatAdapter : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new ScratchDir();
        write_lora_adapter(chatml_llama, dir->file("a.gguf"), 1);
        write_lora_adapter(chatml_llama, dir->file("b.gguf"), 2);
        write_lora_adapter(test_model("tiny-qwen2.gguf"), dir->file("qwen2.gguf"), 3);
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        chat = open_chat(chatml_llama);
        ASSERT_NE(chat, nullptr);
        quiet.install(chat.get()); // replies end at once: the turns only need to exist
        bare = next_logits(chat.get(), probe);
    }
    int32_t apply(const std::string & path, std::string * err = nullptr) {
        char buf[512] = "";
        const int32_t rc = qor_chat_apply_adapter(chat.get(), path.empty() ? nullptr : path.c_str(), buf, sizeof(buf));
        if (err) *err = buf;
        return rc;
    }
    // A turn, so that there is a conversation to lose.
    void talk() {
        ASSERT_EQ(send(chat.get(), "Hello", nullptr), 0);
        ASSERT_TRUE(chat->primed);
    }
    void expect_fresh() {
        EXPECT_EQ(chat->history.size(), 1u);
        EXPECT_EQ(chat->n_past, 0);
        EXPECT_FALSE(chat->primed);
        EXPECT_TRUE(chat->rendered.empty());
        EXPECT_EQ(llama_memory_seq_pos_max(llama_get_memory(chat->ctx), 0), -1);
    }

    static ScratchDir * dir;
    const std::string probe = "The quick brown fox";
    qor_chat_ptr chat;
    ScriptedSampler quiet;
    std::vector<float> bare;
};

ScratchDir * ChatAdapter::dir = nullptr;

TEST_F(ChatAdapter, ApplyReplaceRemove) {
    talk();
    ASSERT_EQ(apply(dir->file("a.gguf")), 0);
    EXPECT_NE(chat->adapter, nullptr);
    expect_fresh();
    const std::vector<float> with_a = next_logits(chat.get(), probe);
    EXPECT_GT(max_abs_diff(with_a, bare), 1e-3f);

    talk();
    ASSERT_EQ(apply(dir->file("b.gguf")), 0);
    expect_fresh();
    const std::vector<float> with_b = next_logits(chat.get(), probe);
    EXPECT_GT(max_abs_diff(with_b, with_a), 1e-3f);

    talk();
    ASSERT_EQ(apply(""), 0);
    EXPECT_EQ(chat->adapter, nullptr);
    expect_fresh();
    EXPECT_EQ(next_logits(chat.get(), probe), bare); // the bare model exactly

    // b alone gives what b after a gave: a left nothing behind
    ASSERT_EQ(apply(dir->file("b.gguf")), 0);
    EXPECT_EQ(next_logits(chat.get(), probe), with_b);
}

TEST_F(ChatAdapter, RemovingWithoutAnAdapterStillResets) {
    talk();
    qor_chat_stop(chat.get());
    EXPECT_EQ(apply(""), 0);
    expect_fresh();
    EXPECT_FALSE(chat->stop_requested.load());
}

TEST_F(ChatAdapter, FailedLoadLeavesTheBareModel) {
    struct Case { std::string path; };
    for (const Case & c : { Case{ dir->file("missing.gguf") }, Case{ dir->file("qwen2.gguf") } }) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(apply(dir->file("a.gguf")), 0);
        talk();
        std::string err;
        EXPECT_EQ(apply(c.path, &err), -1);
        EXPECT_EQ(err, "chat: failed to load adapter: " + c.path);
        EXPECT_EQ(chat->adapter, nullptr);
        expect_fresh();
        EXPECT_EQ(next_logits(chat.get(), probe), bare);
        EXPECT_EQ(send(chat.get(), "Still there?", nullptr), 0);
    }
}

TEST_F(ChatAdapter, FullContextIsUsableAgainAfterApply) {
    qor_chat_ptr small = open_chat(chatml_llama, 256);
    ASSERT_NE(small, nullptr);
    ScriptedSampler script;
    script.install_repeating(small.get(), "la");
    ASSERT_EQ(send(small.get(), "Sing forever", nullptr), 0);
    ASSERT_EQ(small->n_past, 256);
    ASSERT_EQ(send(small.get(), "More", nullptr), -1);

    ASSERT_EQ(qor_chat_apply_adapter(small.get(), dir->file("a.gguf").c_str(), nullptr, 0), 0);
    script.tokens.assign(script.drawn + 1, script.then);
    script.tokens.back() = llama_vocab_eos(small->vocab);
    EXPECT_EQ(send(small.get(), "More", nullptr), 0);
}

TEST_F(ChatAdapter, NullSessionIsRefused) {
    char err[64] = "";
    EXPECT_EQ(qor_chat_apply_adapter(nullptr, dir->file("a.gguf").c_str(), err, sizeof(err)), -1);
    EXPECT_STREQ(err, "chat: no session");
}
