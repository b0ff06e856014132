// The sampler chain built from the settings record: its stages, their order
// and their conditions; and greedy settings on a tail stage.

#include "common/sampler_chain.h"
#include "stage/greedy_choice.h"
#include "stage/stage_impl.h"
#include "stage_test_models.h"

#include "llama.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

// Builds the chain without loading a model, since only a vocabulary size (1000 here) is passed in,
// and lists its stages from first to last. A null `s` is allowed.
std::vector<std::string> stage_names(const qor_chat_sampling * s) {
    llama_sampler * chain = make_sampler_chain(s, 1000);
    std::vector<std::string> names;
    for (int i = 0; i < llama_sampler_chain_n(chain); ++i) {
        // The chain keeps ownership of the stage it hands back here, so only the chain is freed
        // below. The name is copied into a std::string first and outlives it.
        names.emplace_back(llama_sampler_name(llama_sampler_chain_get(chain, i)));
    }
    llama_sampler_free(chain);
    return names;
}

struct chain_case {
    const char * what;
    qor_chat_sampling settings;
    std::vector<std::string> stages;
};

TEST(SamplerChain, StagesAndOrder) {
    using V = std::vector<std::string>;
    const float nan = std::nanf("");
    // Settings are positional: temperature, top-p, top-k, min-p, repeat penalty. A temperature of
    // 0 or NaN ends the chain in "greedy" instead of "temp" and "dist". The penalty stage is left
    // out at 0, 1, a negative value or NaN, yet 0.9 keeps it.
    const std::vector<chain_case> cases = {
        {"defaults as a record", {0.7f, 0.8f, 20, 0.0f, 1.05f}, V{"penalties", "top-k", "top-p", "temp", "dist"}},
        {"all zeros", {0, 0, 0, 0, 0}, V{"greedy"}},
        {"greedy, others off", {0.0f, 1.0f, 0, 0.0f, 1.0f}, V{"greedy"}},
        {"top_p 1 and 0 leave nucleus out", {0.5f, 1.0f, 0, 0.0f, 1.0f}, V{"temp", "dist"}},
        {"top_k negative", {0.0f, 0.0f, -5, 0.0f, 1.0f}, V{"greedy"}},
        {"penalty below 1 kept", {0.0f, 0.0f, 0, 0.0f, 0.9f}, V{"penalties", "greedy"}},
        {"penalty negative off", {0.0f, 0.0f, 0, 0.0f, -2.0f}, V{"greedy"}},
        {"NaN switches off", {nan, nan, 0, nan, nan}, V{"greedy"}},
        {"min_p on", {0.8f, 0.9f, 40, 0.05f, 1.1f}, V{"penalties", "top-k", "top-p", "min-p", "temp", "dist"}},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(stage_names(&c.settings), c.stages) << c.what;
    }
    // without a record, the defaults with the penalty stage
    EXPECT_EQ(stage_names(nullptr), (V{"penalties", "top-k", "top-p", "temp", "dist"}));
}

// The whole tiny model as one tail stage, fed six positions: six rows to sample.
struct six_rows {
    qor_stage st = nullptr;
    // Holds the message of a failed create or feed, because a constructor cannot use ASSERT. Each
    // test must check that it is empty before touching `st`.
    std::string error;
    six_rows() {
        quiet_llama_logs();
        char err[256] = {0};
        // Layers 0 to -1 cover the whole model, which makes this a tail stage that can sample.
        st = qor_stage_create(test_model("tiny-qwen3.gguf").c_str(), 0, -1, 512, 1, 2, err, sizeof err);
        const token_embeddings embd(test_model("tiny-qwen3.gguf"));
        const std::vector<float> h = embd.rows({1, 2, 3, 4, 5, 6});
        // The null check comes first, so a failed create keeps its own message in `err`. The
        // output pointer is null because a tail hands no hidden states on.
        if (st == nullptr || qor_stage_feed_hidden(st, 0, h.data(), 6, 0, nullptr, err, sizeof err) != 0) {
            error = err;
        }
    }
    ~six_rows() { qor_stage_destroy(st); }
    // A copy would destroy the same stage a second time.
    six_rows(const six_rows &) = delete;
    six_rows & operator=(const six_rows &) = delete;
};

TEST(SamplerChain, GreedyTakesTheMostProbableTokenEveryCall) {
    const six_rows fed;
    ASSERT_TRUE(fed.error.empty()) << fed.error;
    qor_stage st = fed.st;
    char err[256];

    const qor_chat_sampling greedy = {0, 0, 0, 0, 0};
    const int nv = qor_stage_n_vocab(st);
    for (int row = 0; row < 6; ++row) {
        const float * logits = llama_get_logits_ith(st->ctx, row);
        // A row is indexed by token id, so the offset of the maximum is the token. max_element
        // returns the first of equal maxima, so a tie goes to the lowest id.
        const llama_token best = (llama_token) (std::max_element(logits, logits + nv) - logits);
        // Repeating the call shows that sampling a row neither uses it up nor changes what the
        // next call picks.
        for (int call = 0; call < 3; ++call) {
            int32_t tok = -1;
            ASSERT_EQ(qor_stage_sample_at(st, 0, row, &greedy, &tok, err, sizeof err), 0) << err;
            EXPECT_EQ(tok, best) << "row " << row;
        }
    }
}

// What llama.cpp's greedy stage picks from the logits in token order.
llama_token greedy_stage_choice(const std::vector<float> & logits) {
    std::vector<llama_token_data> data;
    for (size_t i = 0; i < logits.size(); ++i) {
        // Entries are added in id order, so ties resolve by lowest id. The probability stays 0
        // because the greedy stage compares logits alone.
        data.push_back({(llama_token) i, logits[i], 0.0f});
    }
    llama_token_data_array arr = {data.data(), data.size(), -1, false};
    llama_sampler * greedy = llama_sampler_init_greedy();
    llama_sampler_apply(greedy, &arr);
    llama_sampler_free(greedy);
    // `selected` is an index into the array, set by the apply call. `logits` must hold at least
    // one value, or there is no entry to read.
    return data[arr.selected].id;
}

TEST(SamplerChain, GreedyChoiceIsTheGreedyStages) {
    const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
    // 1003 is 125 blocks of eight plus a tail of three, so index 1002 lies in the tail.
    std::vector<float> long_row(1003);
    for (size_t i = 0; i < long_row.size(); ++i) {
        // The values run through 0 to 100 and repeat every 101 entries. The maximum 100 first
        // appears at index 30 (30 * 37 = 1110, and 1110 % 101 = 100) and again at 131, so the
        // plain long row is a tie too.
        long_row[i] = (float) ((i * 37) % 101);
    }
    std::vector<float> last_in_tail = long_row; // past the last full block of eight
    last_in_tail.back() = 500.0f;
    std::vector<float> tie_across_lanes = long_row;
    // Index 13 is lane 5 of its block and 806 is lane 6 of a much later one. The answer must be
    // 13, whichever order the lanes are combined in.
    tie_across_lanes[13] = tie_across_lanes[806] = 500.0f;
    struct row_case { const char * what; std::vector<float> logits; };
    const std::vector<row_case> cases = {
        {"one token", {-3.0f}},
        {"first of a tie", {1.0f, 7.0f, 2.0f, 7.0f}},
        {"NaN first stays", {nan, 9.0f, 3.0f}},
        {"later NaN skipped", {1.0f, nan, 0.5f, nan}},
        {"all minus infinity", {-inf, -inf, -inf}},
        {"infinity wins", {1.0f, inf, 2.0f, inf}},
        {"signed zeros tie", {-0.0f, 0.0f, -1.0f}},
        {"long row", long_row},
        {"largest in the tail", last_in_tail},
        {"tie in two lanes", tie_across_lanes},
    };
    for (const auto & c : cases) {
        // The rule both sides share is that a later value wins only if it is strictly greater. A
        // NaN in front therefore stays chosen, as 9 > NaN is false, and a later NaN never wins.
        EXPECT_EQ(first_largest(c.logits.data(), (int32_t) c.logits.size()), greedy_stage_choice(c.logits)) << c.what;
    }
}

// A stage draws what llama_sampler_sample draws with the same chain, for
// settings whose chains are deterministic (greedy at the end).
TEST(SamplerChain, StageSampleIsLlamaSamplerSample) {
    const six_rows fed;
    ASSERT_TRUE(fed.error.empty()) << fed.error;
    qor_stage st = fed.st;
    char err[256];

    const std::vector<qor_chat_sampling> settings = {
        {0.0f, 0.0f, 0, 0.0f, 1.0f},   // greedy alone
        {0.0f, 0.0f, 3, 0.0f, 1.0f},   // top-k, then greedy
        {0.0f, 0.5f, 0, 0.2f, 0.9f},   // penalty, top-p, min-p, then greedy
    };
    for (const qor_chat_sampling & s : settings) {
        for (int row = 0; row < 6; ++row) {
            // A new chain for each row, because llama_sampler_sample also accepts the token it
            // picks. A reused chain would carry that token into the next row's penalties.
            llama_sampler * chain = make_sampler_chain(&s, qor_stage_n_vocab(st));
            const llama_token want = llama_sampler_sample(chain, st->ctx, row);
            llama_sampler_free(chain);
            int32_t got = -1;
            ASSERT_EQ(qor_stage_sample_at(st, 0, row, &s, &got, err, sizeof err), 0) << err;
            EXPECT_EQ(got, want) << "top_k " << s.top_k << ", row " << row;
        }
    }
}

// The penalty of each token in the window, computed from its logit and count.
float penalized(float logit, int count, float repeat, float freq, float present) {
    // Multiplying a negative logit and dividing a positive one both lower it when `repeat` is
    // above 1. Token 0 has logit -5 and count 1: -5 * 1.3 = -6.5, less 0.25 and 0.5, gives -7.25.
    logit = logit <= 0 ? logit * repeat : logit / repeat;
    return logit - count * freq - (count > 0 ? present : 0.0f);
}

TEST(SamplerChain, PenaltiesReachTheWindowsTokensInAnyArrayLayout) {
    const int nv = 1000;
    const float repeat = 1.3f, freq = 0.25f, present = 0.5f;
    const std::vector<llama_token> window = {5, 7, 7, 900, 0}; // 7 twice, 0 and 999 at the ends
    std::vector<llama_token_data> by_id(nv);
    for (int i = 0; i < nv; ++i) {
        by_id[i] = {i, (float) ((i * 37) % 101) / 10.0f - 5.0f, 0.0f}; // logits of both signs
    }
    std::vector<llama_token_data> shuffled = by_id;
    // Index 0 now holds token 999, so using a token id as an index would penalize the wrong entry.
    std::reverse(shuffled.begin(), shuffled.end());
    std::vector<llama_token_data> cut(by_id.begin(), by_id.begin() + 800); // 900 is left out
    std::vector<llama_token_data> swapped = by_id;                           // 5 and 6 trade places
    // The size and both end entries still match id order, so only a look at the entry itself shows
    // that index 5 holds token 6.
    std::swap(swapped[5], swapped[6]);

    struct layout { const char * what; std::vector<llama_token_data> data; };
    for (layout l : std::vector<layout>{{"in id order", by_id}, {"reversed", shuffled}, {"cut", cut}, {"two swapped", swapped}}) {
        // The history length of 64 exceeds the five accepted tokens, so none of them drops out
        // before the penalties are applied.
        llama_sampler * pen = llama_sampler_init_penalties(nv, 64, repeat, freq, present);
        for (llama_token t : window) {
            llama_sampler_accept(pen, t);
        }
        // Applying the penalties overwrites the logits in place, so the expected values need this
        // copy.
        const std::vector<llama_token_data> before = l.data;
        llama_token_data_array arr = {l.data.data(), l.data.size(), -1, false};
        llama_sampler_apply(pen, &arr);
        llama_sampler_free(pen);
        for (size_t i = 0; i < l.data.size(); ++i) {
            const llama_token id = before[i].id;
            const int count = (int) std::count(window.begin(), window.end(), id);
            // The count is tested here because penalized() applies `repeat` even for a count of 0,
            // while tokens outside the window must keep their logit.
            const float want = count > 0 ? penalized(before[i].logit, count, repeat, freq, present) : before[i].logit;
            ASSERT_EQ(l.data[i].id, id) << l.what;
            EXPECT_FLOAT_EQ(l.data[i].logit, want) << l.what << ", token " << id;
        }
    }
}

} // namespace
