// Prompt assembly: the system text with the tool manual, rendering through
// the template or the ChatML fallback, the empty thinking block, reset.

#include "chat_test_support.h"

#include <gtest/gtest.h>

// Drives a chat session through prompt assembly and compares the text it remembers, its history
// and the number of tokens it feeds with exact expected values. A scripted sampler fixes the
// reply, so after a send the whole of `rendered` can be predicted: the prompt, then the reply.
// Setting the manual, sending and resetting act on one shared state, and whether the session is
// primed decides if a change shows at once or after the next reset. Tests that count tokens clear
// the decode counters right before the send they measure.
static const std::string chatml_llama = test_model("tiny-llama-chatml.gguf");

// Tokens of the first feed: the text plus the start token when the vocabulary wants one.
static int32_t first_feed_tokens(const qor_chat_impl * chat, const std::string & text) {
    // A text of 40 tokens counts as 41 here if the vocabulary adds a start token and as 40 if not.
    // Later turns are compared with count_tokens alone.
    return count_tokens(chat, text) + (llama_vocab_get_add_bos(chat->vocab) ? 1 : 0);
}

// Callers run reset_decoded just before the send they measure, so that the figure covers that one
// turn.
static int32_t prompt_tokens_fed(qor_chat_impl * chat) {
    return decoded(chat).prompt;
}

TEST(ChatPrompt, ToolManualJoinsTheSystemTextUntilTheFirstReply) {
    qor_chat_ptr chat = open_chat(chatml_llama);
    ASSERT_NE(chat, nullptr);
    ScriptedSampler script;
    // No end token is needed: once the script runs out with no `then` set, the reply ends.
    script.tokens = { single_token(chat.get(), "Sure") };
    script.install(chat.get());
    const std::string identity = chat->identity;

    qor_chat_set_tool_manual(chat.get(), "TOOLS: clock()");
    EXPECT_EQ(chat->history[0].content, identity + "\n\nTOOLS: clock()");
    ASSERT_EQ(send(chat.get(), "What time is it?", nullptr), 0);
    // Searching with rfind from position 0 can match only at the front, so this is a starts-with
    // test.
    EXPECT_EQ(chat->rendered.rfind("<|im_start|>system\n" + identity + "\n\nTOOLS: clock()<|im_end|>\n", 0), 0u);

    // primed: the memory keeps the old system message until a reset
    qor_chat_set_tool_manual(chat.get(), "TOOLS: none");
    EXPECT_EQ(chat->history[0].content, identity + "\n\nTOOLS: clock()");
    ASSERT_EQ(send(chat.get(), "Thanks", nullptr), 0);
    // The manual given in mid-conversation was kept aside, and the reset puts it into the rebuilt
    // system message.
    qor_chat_reset(chat.get());
    ASSERT_EQ(chat->history.size(), 1u);
    EXPECT_EQ(chat->history[0].content, identity + "\n\nTOOLS: none");

    // Null and the empty string both take the manual out, blank line included. "x" is set first so
    // that each pass has something to remove, and the reset above left the session unprimed, so
    // both calls act at once.
    for (const char * cleared : { (const char *) nullptr, "" }) {
        qor_chat_set_tool_manual(chat.get(), "x");
        qor_chat_set_tool_manual(chat.get(), cleared);
        EXPECT_EQ(chat->history[0].content, identity);
        EXPECT_EQ(chat->history[0].role, "system");
    }
    qor_chat_set_tool_manual(nullptr, "ignored");
    qor_chat_reset(nullptr);
}

TEST(ChatPrompt, UnknownTemplateOnQwenRendersChatMLByteForByte) {
    qor_chat_ptr chat = open_chat(std::string(QOR_CHAT_MODELS_DIR) + "/qwen2-custom-template.gguf");
    ASSERT_NE(chat, nullptr);
    const llama_chat_message probe = { "user", "x" };
    // A negative result means that llama.cpp does not know the template. If it did, the renders
    // below would no longer exercise the ChatML fallback.
    ASSERT_LT(llama_chat_apply_template(chat->chat_template.c_str(), &probe, 1, true, nullptr, 0), 0)
        << "the dependency was expected not to recognise this template";

    std::string prompt;
    ASSERT_TRUE(render_prompt(chat.get(), { { "system", "S" }, { "user", "U" } }, prompt));
    EXPECT_EQ(prompt, "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n");
    // The "<b>" has to come out unchanged, which shows that message text is not escaped.
    ASSERT_TRUE(render_prompt(chat.get(), { { "system", "S" }, { "user", "U" }, { "assistant", "A <b>" }, { "user", "V" } }, prompt));
    EXPECT_EQ(prompt, "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nU<|im_end|>\n"
                      "<|im_start|>assistant\nA <b><|im_end|>\n<|im_start|>user\nV<|im_end|>\n<|im_start|>assistant\n");

    // and a conversation runs on it
    ScriptedSampler script;
    script.tokens = { single_token(chat.get(), "Hi") };
    script.install(chat.get());
    ASSERT_EQ(send(chat.get(), "Hello", nullptr), 0);
    EXPECT_EQ(chat->rendered, chatml({ { "system", chat->identity }, { "user", "Hello" } }) + "Hi");
    // The second send renders the whole history again and succeeds only if that text begins with
    // what the first turn remembered.
    ASSERT_EQ(send(chat.get(), "Again", nullptr), 0);
}

TEST(ChatPrompt, UnknownTemplateElsewhereCannotBeRendered) {
    qor_chat_ptr chat = open_chat(std::string(QOR_CHAT_MODELS_DIR) + "/llama-custom-template.gguf");
    ASSERT_NE(chat, nullptr);
    std::string err;
    // Opening succeeds and the failure shows only at the first send. It must leave no trace: the
    // user message is not kept, so the system message stays alone in the history.
    EXPECT_EQ(send(chat.get(), "Hello", nullptr, &err), -1);
    EXPECT_EQ(err, "chat: could not render the chat template");
    EXPECT_EQ(chat->history.size(), 1u);
    EXPECT_FALSE(chat->primed);
}

TEST(ChatPrompt, EmptyThinkingBlockIsFedOnQwen3Only) {
    struct Case { std::string model; bool think; };
    // Both families appear with and without a template, so the block is seen to depend on the
    // model and not on where the ChatML text comes from.
    const Case cases[] = {
        { test_model("tiny-qwen3-chat.gguf"), true },
        { test_model("tiny-qwen3.gguf"),      true },  // no template: the built-in ChatML
        { test_model("tiny-qwen2-chat.gguf"), false },
        { test_model("tiny-qwen2.gguf"),      false },
    };
    const std::string think = "<think>\n\n</think>\n\n";
    for (const Case & c : cases) {
        SCOPED_TRACE(c.model);
        qor_chat_ptr chat = open_chat(c.model);
        ASSERT_NE(chat, nullptr);
        ScriptedSampler script;
        // The end token closes the first reply after "Hi"; the second one ends when the script
        // runs out after "Yes".
        script.tokens = { single_token(chat.get(), "Hi"), llama_vocab_eos(chat->vocab), single_token(chat.get(), "Yes") };
        script.install(chat.get());
        const std::string tail = c.think ? think : "";

        const std::string prompt1 = chatml({ { "system", chat->identity }, { "user", "Hello there" } });
        reset_decoded(chat.get());
        ASSERT_EQ(send(chat.get(), "Hello there", nullptr), 0);
        EXPECT_EQ(prompt_tokens_fed(chat.get()), first_feed_tokens(chat.get(), prompt1 + tail));
        EXPECT_EQ(chat->rendered, prompt1 + "Hi"); // remembered without the block

        // A reply's end token is not fed, so the next feed has to begin by closing the assistant
        // turn.
        const std::string suffix = "<|im_end|>\n<|im_start|>user\nAnd now?<|im_end|>\n<|im_start|>assistant\n";
        reset_decoded(chat.get());
        ASSERT_EQ(send(chat.get(), "And now?", nullptr), 0);
        // The block is fed again for the new reply, though `rendered` leaves it out both times. No
        // start token is added, since this feed continues a filled memory.
        EXPECT_EQ(prompt_tokens_fed(chat.get()), count_tokens(chat.get(), suffix + tail));
        EXPECT_EQ(chat->rendered, prompt1 + "Hi" + suffix + "Yes");
    }
}

TEST(ChatPrompt, ResetStartsAfresh) {
    qor_chat_ptr chat = open_chat(chatml_llama);
    ASSERT_NE(chat, nullptr);
    ScriptedSampler script;
    script.then = single_token(chat.get(), "la");
    script.tokens = { script.then, script.then, llama_vocab_eos(chat->vocab) };
    script.install(chat.get());
    ASSERT_EQ(send(chat.get(), "Sing", nullptr), 0);
    ASSERT_GT(chat->n_past, 0);

    // Called with no reply running, so the stop_requested check below would catch a reset that
    // left the request pending.
    qor_chat_stop(chat.get());
    qor_chat_reset(chat.get());
    EXPECT_EQ(chat->history.size(), 1u);
    EXPECT_EQ(chat->n_past, 0);
    EXPECT_FALSE(chat->primed);
    EXPECT_TRUE(chat->rendered.empty());
    EXPECT_FALSE(chat->stop_requested.load());
    // llama.cpp reports -1 for a sequence without cells, so the memory itself is empty and not
    // just the session's counters.
    EXPECT_EQ(llama_memory_seq_pos_max(llama_get_memory(chat->ctx), 0), -1);

    // the next reply feeds the whole prompt again, start token included
    script.tokens = { single_token(chat.get(), "Ok"), llama_vocab_eos(chat->vocab) };
    // The draw count is also the place in the script. Left as it was, it would point past the two
    // new tokens and the reply would go on with "la".
    script.drawn = 0;
    reset_decoded(chat.get());
    ASSERT_EQ(send(chat.get(), "Sing", nullptr), 0);
    EXPECT_EQ(prompt_tokens_fed(chat.get()),
              first_feed_tokens(chat.get(), chatml({ { "system", chat->identity }, { "user", "Sing" } })));
}
