// The real models of ../shared/models, where they apply: neither carries a
// chat template, and the Llama 2 vocabulary splits characters into bytes.

#include "chat_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

// Runs chat sessions on real model files and skips when they are absent, so a missing folder does
// not fail the run. Files without a chat template must be refused at creation with a clear
// message. For a conversation, a scratch copy of one model gets a ChatML template; it is used
// first with real sampling and then, after a reset, with scripted byte tokens.
TEST(ChatRealModels, ModelsWithoutTemplateAreRefused) {
    for (const char * file : { "stories260K.gguf", "llama-2-tiny-random.gguf" }) {
        const std::string path = real_model(file);
        if (path.empty()) GTEST_SKIP() << "real models folder absent";
        char err[128] = "";
        EXPECT_EQ(qor_chat_create(path.c_str(), 0, 0, err, sizeof(err)), nullptr) << file;
        EXPECT_STREQ(err, "chat: this model carries no chat template") << file;
    }
}

TEST(ChatRealModels, Llama2VocabularyWithChatMLTemplateHoldsAConversation) {
    const std::string path = real_model("llama-2-tiny-random.gguf");
    if (path.empty()) GTEST_SKIP() << "real models folder absent";
    ScratchDir dir;
    GgufEdit edit;
    edit.set_str = { { "tokenizer.chat_template",
                       "{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}" } };
    copy_gguf(path, dir.file("llama2-chatml.gguf"), edit);

    const qor_chat_sampling wide = { 1.0f, 1.0f, 0, 0.0f, 1.0f };
    qor_chat_ptr chat = open_chat(dir.file("llama2-chatml.gguf"), 0, &wide);
    ASSERT_NE(chat, nullptr);
    PieceLog first;
    // The reply is not scripted here, so a normal end and a stop both pass and only a negative
    // result fails.
    ASSERT_GE(send(chat.get(), "Hello", &first), 0);
    const int32_t before = chat->n_past;
    reset_decoded(chat.get());
    ASSERT_GE(send(chat.get(), "And then?", nullptr), 0);
    // Whatever the first reply was, it is already in the memory, so the second feed holds just the
    // text that closes it and opens the next turn.
    EXPECT_EQ(decoded(chat.get()).prompt,
              count_tokens(chat.get(), "<|im_end|>\n<|im_start|>user\nAnd then?<|im_end|>\n<|im_start|>assistant\n"));
    EXPECT_GT(chat->n_past, before);

    // "ö" and "€" as byte-fallback tokens of the real vocabulary
    qor_chat_reset(chat.get());
    ScriptedSampler script;
    // Five tokens must arrive as two pieces: C3 announces two bytes and E2 three, so each
    // character is held back until its last byte is there.
    script.tokens = { token_by_name(chat.get(), "<0xC3>"), token_by_name(chat.get(), "<0xB6>"),
                      token_by_name(chat.get(), "<0xE2>"), token_by_name(chat.get(), "<0x82>"),
                      token_by_name(chat.get(), "<0xAC>") };
    script.install(chat.get());
    PieceLog log;
    ASSERT_EQ(send(chat.get(), "Sign?", &log), 0);
    EXPECT_EQ(log.pieces, (std::vector<std::string>{ "\xC3\xB6", "\xE2\x82\xAC" }));
}
