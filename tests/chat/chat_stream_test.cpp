// Streaming: whole UTF-8 pieces, the final flush, trimming, and the ways a
// reply is stopped (callback, qor_chat_stop from either thread).

#include "chat_test_support.h"
#include "chat/chat_utf8.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <future>
#include <thread>

// Checks how reply tokens become streamed pieces and how a running reply is stopped. Bytes are
// held back until they form whole sequences, then handed to the callback; what is still open when
// the reply ends is flushed as a last piece, and the trimmed text goes into the history. A send
// returns 0 when the reply ends by itself and 1 when it was stopped. The fixture gives a test its
// own session, script and piece log, and the script is filled and installed before the send.
static const std::string chatml_llama = test_model("tiny-llama-chatml.gguf");

// Keeps a leading blank if the token has one, since streamed pieces carry it while the committed
// reply is trimmed. A negative result, which means the text does not fit the buffer, gives an
// empty string.
static std::string piece_of(const qor_chat_impl * chat, llama_token t) {
    char buf[64];
    const int32_t n = llama_token_to_piece(chat->vocab, t, buf, sizeof(buf), 0, false);
    return std::string(buf, n > 0 ? (size_t) n : 0);
}

TEST(ChatUtf8, WholePrefixStopsBeforeAnOpenSequence) {
    struct Case { std::string bytes; size_t want; };
    // In "\xC3\xA9\xC3" the first C3 announces two bytes and both are there, which makes 2; the
    // last C3 still waits for its second byte and is not counted.
    const Case cases[] = {
        { "",                          0 },
        { "abc",                       3 },
        { "\xC3",                      0 },
        { "\xC3\xA9\xC3",              2 },
        { "a\xE2\x82",                 1 },
        { "\xE2\x82\xAC",              3 },
        { "\xF0\x9F\x98",              0 },
        { "\xF0\x9F\x98\x80x",         5 },
        { "\x80\xBF",                  2 }, // stray continuation bytes pass one by one
        { "\xFF\x01\x02\x03",          4 },
        { "\xE2" "ab",                 3 }, // lead bytes decide, continuation bytes are not checked
    };
    for (const Case & c : cases) {
        EXPECT_EQ(utf8_whole_prefix(c.bytes), c.want) << testing::PrintToString(c.bytes);
    }
}

class ChatStream : public testing::Test {
protected:
    void SetUp() override {
        chat = open_chat(chatml_llama);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use
        // `chat` without checking it again.
        ASSERT_NE(chat, nullptr);
        eos = llama_vocab_eos(chat->vocab);
    }
    llama_token tok(const std::string & text) { return single_token(chat.get(), text); }
    llama_token byte(const std::string & name) { return token_by_name(chat.get(), name); }
    // The text fed by a first turn, which holds for a session that has no reply yet.
    std::string prompt(const std::string & user) {
        return chatml({ { "system", chat->identity }, { "user", user } });
    }

    qor_chat_ptr chat;
    llama_token eos = LLAMA_TOKEN_NULL;
    ScriptedSampler script;
    PieceLog log;
};

TEST_F(ChatStream, CharacterSplitOverByteTokensArrivesWhole) {
    const llama_token hi = tok("Hi"), bang = tok("!");
    script.tokens = { hi, byte("<0xE2>"), byte("<0x82>"), byte("<0xAC>"), bang, eos };
    script.install(chat.get());
    ASSERT_EQ(send(chat.get(), "Price?", &log), 0);
    const std::vector<std::string> want = { piece_of(chat.get(), hi), "\xE2\x82\xAC", piece_of(chat.get(), bang) };
    EXPECT_EQ(log.pieces, want);
    // Trimming touches only the ends of the reply: "Hi" stands without a leading blank, while the
    // inner pieces are joined as they were streamed.
    EXPECT_EQ(chat->history[2].content, "Hi\xE2\x82\xAC" + piece_of(chat.get(), bang));
}

TEST_F(ChatStream, OpenSequenceAtTheEndIsFlushed) {
    script.tokens = { tok("Hi"), byte("<0xE2>"), byte("<0x82>"), eos };
    script.install(chat.get());
    ASSERT_EQ(send(chat.get(), "Price?", &log), 0);
    // E2 announces three bytes and only two arrive. They are held until the end token and then
    // sent together, so the host sees all that the history stores.
    ASSERT_EQ(log.pieces.size(), 2u);
    EXPECT_EQ(log.pieces[1], "\xE2\x82");
    EXPECT_EQ(chat->history[2].content, "Hi\xE2\x82");
}

TEST_F(ChatStream, StopInsideASequenceFlushesItsStart) {
    script.then = tok("la");
    script.tokens = { tok("Hi"), byte("<0xE2>"), byte("<0x82>") };
    qor_chat_impl * raw = chat.get();
    // Steps count from 0, so the stop comes during the draw of 82. That token is still taken in,
    // and the flush then shows both held bytes.
    script.on_step = [raw](size_t step) { if (step == 2) qor_chat_stop(raw); };
    script.install(chat.get());
    ASSERT_EQ(send(chat.get(), "Price?", &log), 1);
    ASSERT_EQ(log.pieces.size(), 2u);
    EXPECT_EQ(log.pieces[1], "\xE2\x82");
}

TEST_F(ChatStream, WhitespaceOnlyReplyIsCommittedEmpty) {
    script.tokens = { byte("<0x0A>"), byte("<0x20>"), byte("<0x09>"), eos, tok("Ok"), eos };
    script.install(chat.get());
    ASSERT_EQ(send(chat.get(), "Say nothing", &log), 0);
    EXPECT_EQ(log.joined(), "\n \t");
    ASSERT_EQ(chat->history.size(), 3u);
    EXPECT_EQ(chat->history[2].role, "assistant");
    EXPECT_EQ(chat->history[2].content, "");
    // The streamed blanks leave no mark in the remembered text. The next render shows an empty
    // reply as well, so it still extends that text.
    EXPECT_EQ(chat->rendered, prompt("Say nothing"));
    EXPECT_EQ(send(chat.get(), "Now speak", nullptr), 0); // still prefix-stable
}

TEST_F(ChatStream, CallbackStopCommitsTheShownPieceWithoutFeedingIt) {
    const int32_t prompt_tokens = 1 + count_tokens(chat.get(), prompt("Tell me"));
    script.then = tok("world");
    script.tokens = { tok("Hello") };
    script.install(chat.get());
    // The callback refuses after the piece was shown but before its token is decoded, so the text
    // is committed while n_past stays at the prompt's count.
    log.stop_at = 1;
    ASSERT_EQ(send(chat.get(), "Tell me", &log), 1);
    EXPECT_EQ(log.pieces.size(), 1u);
    ASSERT_EQ(chat->history.size(), 3u);
    EXPECT_EQ(chat->history[2].content, "Hello");
    EXPECT_EQ(chat->n_past, prompt_tokens); // the refused token is not in the memory
    EXPECT_TRUE(chat->primed);
}

TEST_F(ChatStream, StopFromEitherThreadEndsTheReply) {
    script.then = tok("la"); // never ends by itself
    script.install(chat.get());
    qor_chat_impl * raw = chat.get();

    // from inside the callback, on the second piece
    log.on_piece = [raw](size_t n) { if (n == 2) qor_chat_stop(raw); };
    EXPECT_EQ(send(chat.get(), "Sing", &log), 1);
    EXPECT_EQ(log.pieces.size(), 2u);

    // from a second thread while the third piece is being shown
    PieceLog other;
    // The two promises fix the timing. The callback holds the third piece open until the other
    // thread has asked for the stop, so the request surely falls inside the running reply; one
    // made before the send would be ignored.
    std::promise<void> third_piece, stopped;
    std::future<void> stop_done = stopped.get_future();
    other.on_piece = [&](size_t n) {
        if (n == 3) {
            // The count reaches 3 once per reply, which matters because a promise can be set only
            // once.
            third_piece.set_value();
            stop_done.wait();
        }
    };
    std::thread stopper([&] {
        third_piece.get_future().wait();
        qor_chat_stop(raw);
        stopped.set_value();
    });
    const int32_t rc = send(chat.get(), "Sing again", &other);
    // Joined before the results are checked, since destroying a thread that is still joinable ends
    // the program.
    stopper.join();
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(other.pieces.size(), 3u); // the token in flight is finished, no further one
}

TEST_F(ChatStream, StopBeforeTheCallIsIgnored) {
    script.tokens = { tok("One"), tok("two"), eos };
    script.install(chat.get());
    // A new send drops a request made before it, so both tokens are shown and the result is 0.
    qor_chat_stop(chat.get());
    EXPECT_EQ(send(chat.get(), "Count", &log), 0);
    EXPECT_EQ(log.pieces.size(), 2u);
}

TEST_F(ChatStream, RandomRepliesStreamOnlyWholeSequences) {
    const qor_chat_sampling wide = { 1.5f, 1.0f, 0, 0.0f, 1.0f }; // draws from the whole vocabulary
    // A session of its own, with real sampling in place of the script; only the fixture's log is
    // shared.
    qor_chat_ptr random = open_chat(chatml_llama, 0, &wide);
    ASSERT_NE(random, nullptr);
    ASSERT_GE(send(random.get(), "Write something long", &log), 0);
    ASSERT_FALSE(log.pieces.empty());
    // The last piece is left out because the final flush may end inside a sequence.
    for (size_t i = 0; i + 1 < log.pieces.size(); ++i) {
        EXPECT_EQ(utf8_whole_prefix(log.pieces[i]), log.pieces[i].size()) << "piece " << i;
    }
    std::string all = log.joined();
    all.erase(std::remove(all.begin(), all.end(), '\0'), all.end()); // the committed reply holds no NUL
    // NUL bytes have to go before the trimming: "a \0" then becomes "a", whereas trimming first
    // would stop at the NUL and keep the blank.
    const size_t first = all.find_first_not_of(" \t\r\n");
    const size_t last  = all.find_last_not_of(" \t\r\n");
    const std::string trimmed = first == std::string::npos ? "" : all.substr(first, last - first + 1);
    EXPECT_EQ(random->history[2].content, trimmed);
}
