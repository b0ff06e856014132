// The stage family through its public interface, as a host sees it: the
// failure catalogue, the error-text convention, argument edge cases,
// rolling a sequence back, and feeds longer than one decode.

#include "model_paths.h"
#include "qor_handles.h"
#include "qor_trainer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

qor_stage_ptr make_stage(int from, int to, int n_ctx = 4096) {
    char err[256] = "";
    qor_stage_ptr st(qor_stage_create(test_model("tiny-llama.gguf").c_str(), from, to, n_ctx, 2, 2, err, sizeof err));
    EXPECT_NE(st, nullptr) << err;
    return st;
}

// Shared stages of the 4-layer test model: a head [0, 2) and a tail [2, 4).
class StageApi : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        head_ = make_stage(0, 2).release();
        tail_ = make_stage(2, -1).release();
    }
    static void TearDownTestSuite() {
        qor_stage_destroy(head_);
        qor_stage_destroy(tail_);
    }
    void SetUp() override {
        ASSERT_NE(head_, nullptr);
        ASSERT_NE(tail_, nullptr);
        qor_stage_clear_seq(head_, 0);
        qor_stage_clear_seq(tail_, 0);
        n_embd_ = qor_stage_n_embd(head_);
    }
    std::vector<int32_t> tokens(int n) const {
        std::vector<int32_t> t(n);
        for (int i = 0; i < n; ++i) t[i] = 100 + 7 * i;
        return t;
    }
    static qor_stage head_;
    static qor_stage tail_;
    int n_embd_ = 0;
};
qor_stage StageApi::head_ = nullptr;
qor_stage StageApi::tail_ = nullptr;

// One failing call: what it returns and the message it must write.
struct failure_case {
    const char * what;
    std::function<int(char *, size_t)> call; // returns 0 for a null handle from create, else the result
    const char * message;
};

TEST_F(StageApi, FailureCatalogue) {
    const std::string path = test_model("tiny-llama.gguf");
    const std::string missing = "/nonexistent/model.gguf";
    auto create = [](const std::string & p, int from, int to) {
        return [p, from, to](char * e, size_t n) {
            qor_stage st = qor_stage_create(p.c_str(), from, to, 512, 1, 1, e, n);
            qor_stage_destroy(st);
            return st == nullptr ? -1 : 0;
        };
    };
    float h[64 * 4] = {0};
    float out[64 * 4];
    int32_t tok = 5;
    const std::vector<failure_case> cases = {
        {"empty path", create("", 0, -1), "stage: model path is empty"},
        {"null path", [](char * e, size_t n) { return qor_stage_create(nullptr, 0, -1, 0, 0, 0, e, n) ? 0 : -1; },
         "stage: model path is empty"},
        {"negative from", create(path, -1, -1), "stage: layer_from is negative"},
        {"missing file", create(missing, 0, -1), "stage: failed to load model: /nonexistent/model.gguf"},
        {"empty window", create(path, 2, 2), "stage: layer range is outside the model"},
        {"to past the end", create(path, 0, 5), "stage: layer range is outside the model"},
        {"from past the end", create(path, 4, -1), "stage: layer range is outside the model"},
        {"more threads than ggml's most", [&](char * e, size_t n) { return qor_stage_create(path.c_str(), 0, -1, 512, 1, 513, e, n) ? 0 : -1; },
         "stage: n_threads is above 512"},
        {"feed tokens, null stage", [&](char * e, size_t n) { return qor_stage_feed_tokens(nullptr, 0, &tok, 1, 0, out, e, n); },
         "stage: no stage"},
        {"feed hidden, null stage", [&](char * e, size_t n) { return qor_stage_feed_hidden(nullptr, 0, h, 1, 0, out, e, n); },
         "stage: no stage"},
        {"tokens into the tail", [&](char * e, size_t n) { return qor_stage_feed_tokens(tail_, 0, &tok, 1, 0, out, e, n); },
         "stage: token input needs a non-tail head stage"},
        {"tokens, count 0", [&](char * e, size_t n) { return qor_stage_feed_tokens(head_, 0, &tok, 0, 0, out, e, n); },
         "stage: bad feed arguments"},
        {"tokens, null ids", [&](char * e, size_t n) { return qor_stage_feed_tokens(head_, 0, nullptr, 1, 0, out, e, n); },
         "stage: bad feed arguments"},
        {"tokens, null output", [&](char * e, size_t n) { return qor_stage_feed_tokens(head_, 0, &tok, 1, 0, nullptr, e, n); },
         "stage: bad feed arguments"},
        {"hidden, null input", [&](char * e, size_t n) { return qor_stage_feed_hidden(tail_, 0, nullptr, 1, 0, nullptr, e, n); },
         "stage: bad feed arguments"},
        {"hidden, negative count", [&](char * e, size_t n) { return qor_stage_feed_hidden(tail_, 0, h, -1, 0, nullptr, e, n); },
         "stage: bad feed arguments"},
        {"hidden, non-tail without output", [&](char * e, size_t n) { return qor_stage_feed_hidden(head_, 0, h, 1, 0, nullptr, e, n); },
         "stage: bad feed arguments"},
        {"positions past the int32 range", [&](char * e, size_t n) { return qor_stage_feed_hidden(tail_, 0, h, 2, INT32_MAX, nullptr, e, n); },
         "stage: bad feed arguments"},
        {"token positions past the int32 range", [&](char * e, size_t n) { int32_t two[2] = {5, 6}; return qor_stage_feed_tokens(head_, 0, two, 2, INT32_MAX, out, e, n); },
         "stage: bad feed arguments"},
        {"output rows' positions past the int32 range", [&](char * e, size_t n) { return qor_stage_feed_hidden_outputs(tail_, 0, h, 2, INT32_MAX, 1, nullptr, e, n); },
         "stage: bad feed arguments"},
        // the last position a sequence holds is INT32_MAX - 1, and none is negative
        {"token at position INT32_MAX", [&](char * e, size_t n) { return qor_stage_feed_tokens(head_, 0, &tok, 1, INT32_MAX, out, e, n); },
         "stage: bad feed arguments"},
        {"hidden row at position INT32_MAX", [&](char * e, size_t n) { return qor_stage_feed_hidden(tail_, 0, h, 1, INT32_MAX, nullptr, e, n); },
         "stage: bad feed arguments"},
        {"output row at position INT32_MAX", [&](char * e, size_t n) { return qor_stage_feed_hidden_outputs(head_, 0, h, 1, INT32_MAX, 1, out, e, n); },
         "stage: bad feed arguments"},
        {"token at position -1", [&](char * e, size_t n) { return qor_stage_feed_tokens(head_, 0, &tok, 1, -1, out, e, n); },
         "stage: bad feed arguments"},
        {"hidden row at a negative position", [&](char * e, size_t n) { return qor_stage_feed_hidden(head_, 0, h, 1, -1, out, e, n); },
         "stage: bad feed arguments"},
        {"output row at a negative position", [&](char * e, size_t n) { return qor_stage_feed_hidden_outputs(tail_, 0, h, 1, INT32_MIN, 0, nullptr, e, n); },
         "stage: bad feed arguments"},
        {"token id outside the vocabulary", [&](char * e, size_t n) { int32_t bad = 1 << 30; return qor_stage_feed_tokens(head_, 0, &bad, 1, 0, out, e, n); },
         "stage: decode failed"},
        {"sequence id outside the context", [&](char * e, size_t n) { return qor_stage_feed_tokens(head_, 100000, &tok, 1, 0, out, e, n); },
         "stage: decode failed"},
        {"sample, null stage", [&](char * e, size_t n) { return qor_stage_sample(nullptr, 0, nullptr, &tok, e, n); },
         "stage: no stage"},
        {"sample a non-tail", [&](char * e, size_t n) { return qor_stage_sample(head_, 0, nullptr, &tok, e, n); },
         "stage: only a tail stage samples"},
        {"sample_at a non-tail", [&](char * e, size_t n) { return qor_stage_sample_at(head_, 0, 0, nullptr, &tok, e, n); },
         "stage: only a tail stage samples"},
        {"sample, null output", [&](char * e, size_t n) { return qor_stage_sample(tail_, 0, nullptr, nullptr, e, n); },
         "stage: bad sample arguments"},
        {"sample before any feed", [&](char * e, size_t n) { return qor_stage_sample(tail_, 0, nullptr, &tok, e, n); },
         "stage: bad sample arguments"},
    };
    for (const auto & c : cases) {
        char err[256];
        std::memset(err, 'x', sizeof err);
        EXPECT_EQ(c.call(err, sizeof err), -1) << c.what;
        EXPECT_STREQ(err, c.message) << c.what;

        // no buffer, or a zero size: the failure stands, nothing is written
        EXPECT_EQ(c.call(nullptr, 0), -1) << c.what;
        char untouched[8] = "keep";
        EXPECT_EQ(c.call(untouched, 0), -1) << c.what;
        EXPECT_STREQ(untouched, "keep") << c.what;

        // a short buffer gets the start of the message, terminated
        char small[8];
        EXPECT_EQ(c.call(small, sizeof small), -1) << c.what;
        EXPECT_EQ(std::string(small), std::string(c.message).substr(0, 7)) << c.what;
    }
}

TEST_F(StageApi, QueriesAndNullHandles) {
    EXPECT_EQ(qor_stage_n_layer(tail_), 4);
    EXPECT_EQ(qor_stage_layer_from(tail_), 2);
    EXPECT_EQ(qor_stage_layer_to(tail_), 4); // -1 resolved to the layer count
    EXPECT_EQ(qor_stage_is_tail(tail_), 1);
    EXPECT_EQ(qor_stage_is_tail(head_), 0);
    EXPECT_EQ(qor_stage_n_embd(head_), 64);
    EXPECT_GT(qor_stage_n_vocab(head_), 1000);

    const std::vector<int32_t (*)(qor_stage)> queries = {
        qor_stage_n_embd, qor_stage_n_layer, qor_stage_n_vocab, qor_stage_layer_from, qor_stage_layer_to, qor_stage_is_tail,
        qor_stage_spin};
    for (auto q : queries) EXPECT_EQ(q(nullptr), 0);
    qor_stage_destroy(nullptr);
    qor_stage_clear_seq(nullptr, 0);
    qor_stage_seq_rm(nullptr, 0, 0, -1);
    // sequence ids the context does not hold are ignored, not fatal
    qor_stage_clear_seq(head_, 100000);
    qor_stage_seq_rm(head_, -5, 0, -1);
}

// The spin the server and the pipeline take for their sockets is the one the
// compute threads poll for: QOR_SPIN_US (0 in the tests), then what was set.
TEST_F(StageApi, SpinIsWhatWasSet) {
    const char * env = std::getenv("QOR_SPIN_US");
    if (env != nullptr && std::strcmp(env, "0") == 0) {
        EXPECT_EQ(qor_stage_spin(head_), 0);
    }
    qor_stage_set_spin(head_, 25000);
    EXPECT_EQ(qor_stage_spin(head_), 25000);
    qor_stage_set_spin(head_, -7); // negative: sleep at once
    EXPECT_EQ(qor_stage_spin(head_), 0);
    qor_stage_set_spin(head_, 0);
    qor_stage_set_spin(nullptr, 1000);
}

TEST_F(StageApi, Vocabulary) {
    int32_t toks[64];
    const int need = qor_stage_tokenize(tail_, "Hello world", 1, nullptr, 0);
    ASSERT_LT(need, 0);
    EXPECT_EQ(qor_stage_tokenize(tail_, "Hello world", 1, toks, -need - 1), need); // too small
    const int n = qor_stage_tokenize(tail_, "Hello world", 1, toks, 64);
    EXPECT_EQ(n, -need);
    EXPECT_EQ(qor_stage_tokenize(tail_, "", 0, nullptr, 0), 0);
    EXPECT_EQ(qor_stage_tokenize(nullptr, "x", 0, toks, 64), -1);
    EXPECT_EQ(qor_stage_tokenize(tail_, nullptr, 0, toks, 64), -1);

    std::string text;
    for (int i = 0; i < n; ++i) {
        char buf[32];
        const int len = qor_stage_token_piece(tail_, toks[i], buf, sizeof buf);
        ASSERT_GE(len, 0);
        text.append(buf, len);
    }
    EXPECT_NE(text.find("Hello world"), std::string::npos) << text;

    char buf[8];
    EXPECT_EQ(qor_stage_token_piece(tail_, toks[0], nullptr, 8), -1);
    EXPECT_EQ(qor_stage_token_piece(tail_, toks[0], buf, 0), -1);
    EXPECT_EQ(qor_stage_token_piece(tail_, -1, buf, sizeof buf), -1);      // outside the vocabulary
    EXPECT_EQ(qor_stage_token_piece(tail_, 1 << 30, buf, sizeof buf), -1);
    EXPECT_EQ(qor_stage_token_is_eog(tail_, 2), 1); // </s> of the Llama vocabulary
    EXPECT_EQ(qor_stage_token_is_eog(tail_, toks[1]), 0);
    EXPECT_EQ(qor_stage_token_is_eog(tail_, 1 << 30), 0);
    EXPECT_EQ(qor_stage_token_is_eog(nullptr, 2), 0);
}

TEST_F(StageApi, OutputSizes) {
    // one position writes exactly n_embd floats on a non-tail stage
    std::vector<float> out(n_embd_ + 8, NAN);
    const std::vector<int32_t> t = tokens(1);
    ASSERT_EQ(qor_stage_feed_tokens(head_, 0, t.data(), 1, 0, out.data(), nullptr, 0), 0);
    for (int i = 0; i < n_embd_; ++i) ASSERT_TRUE(std::isfinite(out[i])) << i;
    for (int i = n_embd_; i < n_embd_ + 8; ++i) EXPECT_TRUE(std::isnan(out[i])) << i;

    // the tail writes nothing, even when given a buffer
    std::vector<float> untouched(n_embd_, NAN);
    ASSERT_EQ(qor_stage_feed_hidden(tail_, 0, out.data(), 1, 0, untouched.data(), nullptr, 0), 0);
    for (float v : untouched) EXPECT_TRUE(std::isnan(v));
    int32_t tok = -1;
    EXPECT_EQ(qor_stage_sample(tail_, 0, nullptr, &tok, nullptr, 0), 0);
    EXPECT_GE(tok, 0);
    EXPECT_LT(tok, qor_stage_n_vocab(tail_));
    // rows outside the most recent decode are refused
    char err[64];
    EXPECT_EQ(qor_stage_sample_at(tail_, 0, 1, nullptr, &tok, err, sizeof err), -1);
    EXPECT_STREQ(err, "stage: bad sample arguments");
    EXPECT_EQ(qor_stage_sample_at(tail_, 0, -2, nullptr, &tok, err, sizeof err), -1);
    EXPECT_EQ(qor_stage_sample_at(tail_, 0, 0, nullptr, &tok, err, sizeof err), 0);
}

TEST_F(StageApi, RollbackReproducesOutputs) {
    const std::vector<int32_t> t = tokens(10);
    std::vector<float> first(10 * n_embd_), again(5 * n_embd_), one(n_embd_);
    ASSERT_EQ(qor_stage_feed_tokens(head_, 0, t.data(), 10, 0, first.data(), nullptr, 0), 0);

    // a feed that skips a position is refused and changes nothing
    char err[64];
    EXPECT_EQ(qor_stage_feed_tokens(head_, 0, t.data(), 1, 11, one.data(), err, sizeof err), -1);
    EXPECT_STREQ(err, "stage: decode failed");

    qor_stage_seq_rm(head_, 0, 5, -1);
    ASSERT_EQ(qor_stage_feed_tokens(head_, 0, t.data() + 5, 5, 5, again.data(), err, sizeof err), 0) << err;
    EXPECT_EQ(0, std::memcmp(again.data(), first.data() + 5 * n_embd_, again.size() * sizeof(float)));

    // after clearing, any first position is accepted
    qor_stage_clear_seq(head_, 0);
    EXPECT_EQ(qor_stage_feed_tokens(head_, 0, t.data(), 1, 123, one.data(), err, sizeof err), 0) << err;
    EXPECT_EQ(qor_stage_feed_tokens(head_, 0, t.data(), 1, 124, one.data(), err, sizeof err), 0) << err;

    // up to the last position a sequence may hold, which clearing removes
    // again as it does every other
    for (const bool clear : { false, true }) {
        SCOPED_TRACE(clear ? "cleared" : "rolled back");
        qor_stage_clear_seq(head_, 0);
        ASSERT_EQ(qor_stage_feed_tokens(head_, 0, t.data(), 2, INT32_MAX - 2, first.data(), err, sizeof err), 0) << err;
        if (clear) {
            qor_stage_clear_seq(head_, 0);
        } else {
            qor_stage_seq_rm(head_, 0, 0, -1);
        }
        EXPECT_EQ(qor_stage_feed_tokens(head_, 0, t.data(), 1, 0, one.data(), err, sizeof err), 0) << err;
    }
}

// With only the last positions as outputs, a non-tail stage writes just
// their rows and a tail keeps just their logits; the cache is the same.
TEST_F(StageApi, OnlyTheLastPositionsAreOutputs) {
    const std::vector<int32_t> t = tokens(6);
    std::vector<float> h(6 * n_embd_), full(6 * n_embd_), last(2 * n_embd_ + 8, NAN);
    ASSERT_EQ(qor_stage_feed_tokens(head_, 0, t.data(), 6, 0, h.data(), nullptr, 0), 0);

    // the head fed hidden states: the last 2 rows, and nothing past them
    qor_stage_clear_seq(head_, 0);
    ASSERT_EQ(qor_stage_feed_hidden(head_, 0, h.data(), 6, 0, full.data(), nullptr, 0), 0);
    qor_stage_clear_seq(head_, 0);
    char err[64];
    ASSERT_EQ(qor_stage_feed_hidden_outputs(head_, 0, h.data(), 6, 0, 2, last.data(), err, sizeof err), 0) << err;
    for (int i = 0; i < 2 * n_embd_; ++i) {
        ASSERT_NEAR(last[i], full[4 * n_embd_ + i], 1e-4f * (1.0f + std::fabs(full[4 * n_embd_ + i]))) << i;
    }
    for (int i = 2 * n_embd_; i < 2 * n_embd_ + 8; ++i) EXPECT_TRUE(std::isnan(last[i])) << i;

    // the tail: the last position's token, one row to sample, and the cache goes on from there
    const qor_chat_sampling greedy = {0.0f, 1.0f, 0, 0.0f, 1.0f};
    int32_t want = -1, got = -1;
    ASSERT_EQ(qor_stage_feed_hidden(tail_, 0, h.data(), 6, 0, nullptr, nullptr, 0), 0);
    ASSERT_EQ(qor_stage_sample(tail_, 0, &greedy, &want, nullptr, 0), 0);
    qor_stage_clear_seq(tail_, 0);
    ASSERT_EQ(qor_stage_feed_hidden_outputs(tail_, 0, h.data(), 6, 0, 1, nullptr, err, sizeof err), 0) << err;
    ASSERT_EQ(qor_stage_sample(tail_, 0, &greedy, &got, nullptr, 0), 0);
    EXPECT_EQ(got, want);
    EXPECT_EQ(qor_stage_sample_at(tail_, 0, 1, &greedy, &got, err, sizeof err), -1);
    EXPECT_EQ(qor_stage_feed_hidden_outputs(tail_, 0, h.data(), 1, 6, 1, nullptr, err, sizeof err), 0) << err;
    int32_t after = -1, after_none = -1;
    ASSERT_EQ(qor_stage_sample(tail_, 0, &greedy, &after, nullptr, 0), 0);

    // a tail asking for no outputs keeps no row to sample; the cache goes on the same
    qor_stage_clear_seq(tail_, 0);
    ASSERT_EQ(qor_stage_feed_hidden_outputs(tail_, 0, h.data(), 6, 0, 0, nullptr, err, sizeof err), 0) << err;
    EXPECT_EQ(qor_stage_sample(tail_, 0, &greedy, &got, err, sizeof err), -1);
    EXPECT_STREQ(err, "stage: bad sample arguments");
    ASSERT_EQ(qor_stage_feed_hidden_outputs(tail_, 0, h.data(), 1, 6, 1, nullptr, err, sizeof err), 0) << err;
    ASSERT_EQ(qor_stage_sample(tail_, 0, &greedy, &after_none, nullptr, 0), 0);
    EXPECT_EQ(after_none, after);

    for (int n_out : {0, 7}) { // a stage that hands rows on hands on at least one
        EXPECT_EQ(qor_stage_feed_hidden_outputs(head_, 0, h.data(), 6, 100, n_out, last.data(), err, sizeof err), -1);
        EXPECT_STREQ(err, "stage: bad feed arguments");
    }
}

// A feed longer than one decode takes (2048 positions) is split, and gives
// what feeding it in ubatch-sized parts gives.
TEST_F(StageApi, LongFeedIsSplit) {
    const int n = 2100;
    const std::vector<int32_t> t = tokens(n);
    std::vector<float> whole((size_t) n * n_embd_), parts((size_t) n * n_embd_);
    ASSERT_EQ(qor_stage_feed_tokens(head_, 0, t.data(), n, 0, whole.data(), nullptr, 0), 0);
    qor_stage_clear_seq(head_, 0);
    for (int p = 0; p < n; p += 512) {
        const int c = std::min(512, n - p);
        ASSERT_EQ(qor_stage_feed_tokens(head_, 0, t.data() + p, c, p, parts.data() + (size_t) p * n_embd_, nullptr, 0), 0);
    }
    EXPECT_EQ(0, std::memcmp(whole.data(), parts.data(), whole.size() * sizeof(float)));
}

// When a later part of a long feed fails, the parts already decoded are
// taken back, so the sequence is as it was before the call.
TEST(StageLongFeed, FailedPartLeavesTheSequenceAsItWas) {
    qor_stage_ptr head = make_stage(0, 2, 2048);
    ASSERT_NE(head, nullptr);
    const int n_embd = qor_stage_n_embd(head.get());
    std::vector<int32_t> t(2100, 100);
    std::vector<float> out((size_t) 2100 * n_embd);
    char err[64];
    EXPECT_EQ(qor_stage_feed_tokens(head.get(), 0, t.data(), 2100, 0, out.data(), err, sizeof err), -1);
    EXPECT_STREQ(err, "stage: decode failed");
    // position 0 is free again: the memory holds nothing of the failed call
    EXPECT_EQ(qor_stage_feed_tokens(head.get(), 0, t.data(), 2048, 0, out.data(), err, sizeof err), 0) << err;
}

} // namespace
