// Reply generation around the memory: incremental feeding, the room check,
// the budget, the end of the context and the failures that reset.

#include "chat_test_support.h"

#include <gtest/gtest.h>

// Checks what qor_chat_send puts into the memory, when it refuses a turn and what state it leaves
// behind. After a good turn `rendered`, `history`, `n_past` and the llama memory must agree,
// because the next turn feeds only what its render adds to the remembered text. Refusals found
// before decoding leave all of that as it was, while a failed decode takes the session back to its
// start. The replies are scripted, and some tests change session fields directly to provoke a
// failure.
static const std::string chatml_llama = test_model("tiny-llama-chatml.gguf");

// What a later turn adds to the memory. It starts by closing the previous reply, whose end token
// was not fed, and ends with the opened assistant turn.
static const std::string turn_suffix(const std::string & user) {
    return "<|im_end|>\n<|im_start|>user\n" + user + "<|im_end|>\n<|im_start|>assistant\n";
}

// A user text whose turn suffix is exactly `target` tokens.
static std::string user_text_for(const qor_chat_impl * chat, int32_t target) {
    std::string text = "a";
    // The text grows by one " a" per round, and the search gives up once the count has passed the
    // target. ADD_FAILURE marks the test as failed but does not end it, so the caller still gets
    // an empty text.
    for (int i = 0; i < 1000; ++i, text += " a") {
        const int32_t n = count_tokens(chat, turn_suffix(text));
        if (n == target) return text;
        if (n > target) break;
    }
    ADD_FAILURE() << "no user text gives " << target << " tokens";
    return "";
}

TEST(ChatSend, LaterTurnsFeedOnlyTheNewSuffix) {
    qor_chat_ptr chat = open_chat(chatml_llama);
    ASSERT_NE(chat, nullptr);
    ASSERT_TRUE(llama_vocab_get_add_bos(chat->vocab)); // this vocabulary wants a start token
    const llama_token eos = llama_vocab_eos(chat->vocab);
    ScriptedSampler script;
    // One script serves both sends: the second reply goes on drawing where the first one stopped,
    // so each reply brings its own end token.
    script.tokens = { single_token(chat.get(), "Hello"), single_token(chat.get(), "world"), eos,
                      single_token(chat.get(), "Fine"), eos };
    script.install(chat.get());

    const std::string prompt1 = chatml({ { "system", chat->identity }, { "user", "Hi" } });
    reset_decoded(chat.get());
    ASSERT_EQ(send(chat.get(), "Hi", nullptr), 0);
    Decoded d = decoded(chat.get());
    EXPECT_EQ(d.prompt, 1 + count_tokens(chat.get(), prompt1)); // start token + prompt
    EXPECT_EQ(d.single, 2);                                     // the two reply tokens, not the end token
    EXPECT_EQ(chat->n_past, d.prompt + d.single);
    EXPECT_EQ(chat->rendered, prompt1 + "Hello world");

    const int32_t before = chat->n_past;
    reset_decoded(chat.get());
    ASSERT_EQ(send(chat.get(), "How are you?", nullptr), 0);
    d = decoded(chat.get());
    EXPECT_EQ(d.prompt, count_tokens(chat.get(), turn_suffix("How are you?"))); // no start token now
    EXPECT_EQ(d.single, 1);
    EXPECT_EQ(chat->n_past, before + d.prompt + d.single);
    // The system message and two pairs of user text and reply.
    ASSERT_EQ(chat->history.size(), 5u);
    EXPECT_EQ(chat->history[3].content, "How are you?");
    EXPECT_EQ(chat->history[4].role, "assistant");
    EXPECT_EQ(chat->history[4].content, "Fine");
    // every drawn token went into the chain's history once
    EXPECT_EQ(script.accepted, (int32_t) script.drawn);
}

TEST(ChatSend, PromptThatDoesNotExtendTheMemoryIsRefused) {
    qor_chat_ptr chat = open_chat(chatml_llama);
    ASSERT_NE(chat, nullptr);
    ScriptedSampler script;
    script.tokens = { single_token(chat.get(), "Hello"), llama_vocab_eos(chat->vocab), single_token(chat.get(), "Ok") };
    script.install(chat.get());
    ASSERT_EQ(send(chat.get(), "Hi", nullptr), 0);

    chat->rendered += " (edited)"; // as if the template had rendered the reply differently
    const std::string rendered = chat->rendered;
    const int32_t n_past = chat->n_past;
    // The second round shows that a refusal changes nothing: the rejected text is not left in the
    // history, and the same call fails in the same way.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string err;
        EXPECT_EQ(send(chat.get(), "Next", nullptr, &err), -1);
        EXPECT_EQ(err, "chat: template render is not prefix-stable");
        EXPECT_EQ(chat->history.size(), 3u);
        EXPECT_EQ(chat->rendered, rendered);
        EXPECT_EQ(chat->n_past, n_past);
        // Positions count from 0, so the highest one in an untouched memory is n_past - 1.
        EXPECT_EQ(llama_memory_seq_pos_max(llama_get_memory(chat->ctx), 0), n_past - 1);
    }
    // After a reset there is no remembered text to extend, so the same message goes through.
    qor_chat_reset(chat.get());
    EXPECT_EQ(send(chat.get(), "Next", nullptr), 0);
}

TEST(ChatSend, RoomCheckKeepsFifteenPositionsFree) {
    qor_chat_ptr chat = open_chat(chatml_llama, 256);
    ASSERT_NE(chat, nullptr);
    ASSERT_EQ(chat->n_ctx, 256);
    // First turn: a reply long enough to leave 96 free positions (n_past 160).
    const int32_t first = 1 + count_tokens(chat.get(), chatml({ { "system", chat->identity }, { "user", "Go" } }));
    // Leaves at least 11 reply tokens to script. It also keeps the subtraction below from going
    // negative, which the cast to size_t would turn into a huge count.
    ASSERT_LT(first, 150);
    ScriptedSampler script;
    // With a first feed of 60 tokens, for example, the script gets 100 reply tokens. The end token
    // is not fed, so n_past stops at 60 + 100 = 160.
    script.tokens.assign((size_t) (160 - first), single_token(chat.get(), "la"));
    script.tokens.push_back(llama_vocab_eos(chat->vocab));
    script.install(chat.get());
    ASSERT_EQ(send(chat.get(), "Go", nullptr), 0);
    ASSERT_EQ(chat->n_past, 160);

    // 160 + 81 + 15 = 256: refused, nothing changes
    std::string err;
    EXPECT_EQ(send(chat.get(), user_text_for(chat.get(), 81).c_str(), nullptr, &err), -1);
    EXPECT_EQ(err, "chat: conversation is too long for the context - start a new chat");
    EXPECT_EQ(chat->n_past, 160);
    EXPECT_EQ(chat->history.size(), 3u);
    EXPECT_EQ(llama_memory_seq_pos_max(llama_get_memory(chat->ctx), 0), 159);

    // 160 + 80 + 15 = 255: accepted (the reply ends at once)
    EXPECT_EQ(send(chat.get(), user_text_for(chat.get(), 80).c_str(), nullptr, &err), 0) << err;
    // The script was used up by the first reply, so this one ends before any token is fed and only
    // the suffix counts: 160 + 80 = 240.
    EXPECT_EQ(chat->n_past, 240);
    EXPECT_EQ(chat->history.size(), 5u);
}

TEST(ChatSend, ReplyThatFillsTheContextEndsQuietly) {
    qor_chat_ptr chat = open_chat(chatml_llama, 256);
    ASSERT_NE(chat, nullptr);
    ScriptedSampler script;
    // No end token ever comes, and 256 positions are fewer than the 1024 tokens a reply may feed,
    // so only the full context can end this reply.
    script.install_repeating(chat.get(), "la");
    PieceLog log;
    ASSERT_EQ(send(chat.get(), "Sing forever", &log), 0);
    // The 15 positions kept free by the room check apply to a new prompt; the reply itself may use
    // them up to the last one.
    EXPECT_EQ(chat->n_past, 256);
    ASSERT_EQ(chat->history.size(), 3u);
    EXPECT_FALSE(chat->history[2].content.empty());
    // The remembered text must end with exactly the reply stored in the history, or the next
    // render would not extend it.
    EXPECT_EQ(chat->rendered.substr(chat->rendered.size() - chat->history[2].content.size()), chat->history[2].content);

    std::string err;
    // With all 256 positions taken, even the shortest turn fails the room check.
    EXPECT_EQ(send(chat.get(), "More", nullptr, &err), -1);
    EXPECT_EQ(err, "chat: conversation is too long for the context - start a new chat");
}

TEST(ChatSend, ReplyStopsAfter1024FedTokens) {
    // Large enough for the prompt and 1024 reply tokens, so the budget ends the reply and not the
    // context.
    qor_chat_ptr chat = open_chat(chatml_llama, 4096);
    ASSERT_NE(chat, nullptr);
    ScriptedSampler script;
    script.install_repeating(chat.get(), "la");
    PieceLog log;
    reset_decoded(chat.get());
    ASSERT_EQ(send(chat.get(), "Sing forever", &log), 0);
    EXPECT_EQ(decoded(chat.get()).single, 1024);
    // The budget is checked before another token is drawn, so draws, pieces and single-token
    // decodes all stop at 1024.
    EXPECT_EQ(script.drawn, 1024u);
    EXPECT_EQ(log.pieces.size(), 1024u);
    EXPECT_EQ(chat->n_past, decoded(chat.get()).prompt + 1024);
}

TEST(ChatSend, FailedPromptDecodeResetsTheSession) {
    qor_chat_ptr chat = open_chat(chatml_llama);
    ASSERT_NE(chat, nullptr);
    ScriptedSampler script;
    script.tokens = { single_token(chat.get(), "Hello"), llama_vocab_eos(chat->vocab) };
    // Draws past the script give the end token, so the last send of this test ends at once with an
    // empty reply.
    script.then = script.tokens[1];
    script.install(chat.get());
    ASSERT_EQ(send(chat.get(), "Hi", nullptr), 0);

    chat->n_past = 2; // positions no longer follow the memory: the decode is refused
    std::string err;
    EXPECT_EQ(send(chat.get(), "Next", nullptr, &err), -1);
    EXPECT_EQ(err, "chat: prompt decode failed");
    // The whole conversation is dropped, not just the failing turn. History, counters and memory
    // start over together, which lets the next send feed a full prompt from position 0.
    EXPECT_EQ(chat->history.size(), 1u);
    EXPECT_EQ(chat->n_past, 0);
    EXPECT_FALSE(chat->primed);
    EXPECT_EQ(llama_memory_seq_pos_max(llama_get_memory(chat->ctx), 0), -1);
    EXPECT_EQ(send(chat.get(), "Next", nullptr), 0);
}

TEST(ChatSend, FailedGenerationDecodeResetsAfterStreaming) {
    qor_chat_ptr chat = open_chat(chatml_llama);
    ASSERT_NE(chat, nullptr);
    ScriptedSampler script;
    script.then = single_token(chat.get(), "la");
    qor_chat_impl * raw = chat.get();
    // Steps count from 0, so the positions shift during the third draw. That token is still shown,
    // and the decode after it fails because its position leaves a gap of 5 behind the memory.
    script.on_step = [raw](size_t step) { if (step == 2) raw->n_past += 5; };
    script.install(chat.get());
    PieceLog log;
    std::string err;
    EXPECT_EQ(send(chat.get(), "Sing", &log, &err), -1);
    EXPECT_EQ(err, "chat: decode failed during generation");
    EXPECT_EQ(log.pieces.size(), 3u); // streamed before the failing decode, not withdrawn
    EXPECT_EQ(chat->history.size(), 1u);
    EXPECT_EQ(chat->n_past, 0);
    EXPECT_FALSE(chat->primed);
}

TEST(ChatSend, NullTextAndNullCallbackStillMakeATurn) {
    qor_chat_ptr chat = open_chat(chatml_llama);
    ASSERT_NE(chat, nullptr);
    ScriptedSampler script;
    script.tokens = { single_token(chat.get(), "Hello"), llama_vocab_eos(chat->vocab) };
    script.install(chat.get());
    // Filled beforehand to show that a successful send leaves the error buffer alone.
    char err[64] = "untouched";
    EXPECT_EQ(qor_chat_send(chat.get(), nullptr, nullptr, nullptr, err, sizeof(err)), 0);
    EXPECT_STREQ(err, "untouched");
    ASSERT_EQ(chat->history.size(), 3u);
    EXPECT_EQ(chat->history[1].role, "user");
    EXPECT_EQ(chat->history[1].content, "");
    EXPECT_EQ(chat->history[2].content, "Hello");

    // Without a session, send reports the error through its buffer; stop has no way to report one
    // and just returns.
    EXPECT_EQ(qor_chat_send(nullptr, "x", nullptr, nullptr, err, sizeof(err)), -1);
    EXPECT_STREQ(err, "chat: no session");
    qor_chat_stop(nullptr);
}

// A reply may hold a NUL byte (the byte token <0x00>): the host sees it, but
// the template renderer takes C strings, so the committed reply leaves it
// out and the conversation goes on.
TEST(ChatSend, ReplyWithANulByteKeepsTheConversationGoing) {
    qor_chat_ptr chat = open_chat(chatml_llama);
    ASSERT_NE(chat, nullptr);
    const llama_token eos = llama_vocab_eos(chat->vocab);
    ScriptedSampler script;
    script.tokens = { single_token(chat.get(), "Hello"), token_by_name(chat.get(), "<0x00>"),
                      single_token(chat.get(), "world"), eos, single_token(chat.get(), "Fine"), eos };
    script.install(chat.get());

    PieceLog log;
    ASSERT_EQ(send(chat.get(), "Hi", &log), 0);
    std::string streamed;
    for (const std::string & p : log.pieces) streamed += p;
    // The length is given because a string built from the literal alone would end at the NUL: 6
    // bytes for " Hello", 1 for the NUL and 6 for " world" make 13.
    EXPECT_EQ(streamed, std::string(" Hello\0 world", 13));
    // The committed text differs from the streamed one in two ways: the NUL is gone and the
    // leading blank is trimmed.
    EXPECT_EQ(chat->history.back().content, "Hello world");

    std::string err;
    // The next render must begin with the remembered text, so this turn succeeds only if both
    // leave the NUL out.
    ASSERT_EQ(send(chat.get(), "And then?", nullptr, &err), 0) << err;
    EXPECT_EQ(chat->history.back().content, "Fine");
}
