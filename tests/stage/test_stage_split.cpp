// A model split into windows computes exactly what the whole model computes.
//
// The same batch shapes go through the same kernels in the same order
// whether the layers run in one context or in several, so the tail's logits
// must be bit-identical to those of a plain llama.cpp context on the whole
// model, and greedy decoding must pick the same tokens.

#include "qor_trainer.h"
#include "stage/stage_impl.h"
#include "stage_test_models.h"

#include "ggml-backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <set>

namespace {

const char * prompt_text = "Once upon a time, there was a little girl named Lily who loved to play in the sun.";
constexpr int n_steps = 16;

struct run_result {
    std::vector<std::vector<float>> logits; // the prompt's rows, then one row per step
    std::vector<llama_token> tokens;        // greedy picks, one per step
};

ReferenceParams whole_params() {
    ReferenceParams p;
    p.n_ctx = 4096;
    p.n_seq_max = 4;
    return p;
}

// Whole model in one plain context, fed tokens.
run_result run_whole(const std::string & path, const std::vector<llama_token> & prompt) {
    run_result r;
    ReferenceModel m(path, whole_params());
    EXPECT_TRUE(m.ok());
    GreedyOptions keep;
    keep.keep_logits = true;
    GreedyRun run = m.greedy(prompt, n_steps, keep);
    EXPECT_TRUE(run.ok);
    r.logits = std::move(run.logits);
    r.tokens = std::move(run.tokens);
    return r;
}


// A chain of stages with the given cut points; no cuts means one
// whole-model stage fed the token embeddings as hidden states.
run_result run_chain(const std::string & path, const std::vector<int> & cuts, const std::vector<llama_token> & prompt) {
    run_result r;
    std::vector<qor_stage_ptr> chain;
    const token_embeddings embeddings(path);
    char err[256] = "";
    int from = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        const int to = i < cuts.size() ? cuts[i] : -1;
        chain.emplace_back(qor_stage_create(path.c_str(), from, to, 4096, 4, 2, err, sizeof err));
        EXPECT_NE(chain.back(), nullptr) << err;
        if (!chain.back()) return r;
        from = to;
    }
    qor_stage tail = chain.back().get();
    EXPECT_EQ(qor_stage_is_tail(tail), 1);
    const int n_embd = qor_stage_n_embd(tail);
    const int nv     = qor_stage_n_vocab(tail);
    const qor_chat_sampling greedy = {0, 0, 0, 0, 0};

    // Feeds tokens at pos through the chain; the tail keeps the logits.
    auto feed = [&](const std::vector<llama_token> & toks, int pos) {
        const int n = (int) toks.size();
        std::vector<float> h;
        size_t next = 0;
        if (chain.size() == 1) {
            h = embeddings.rows(toks);
        } else {
            h.resize((size_t) n * n_embd);
            EXPECT_EQ(qor_stage_feed_tokens(chain[0].get(), 0, toks.data(), n, pos, h.data(), err, sizeof err), 0) << err;
            next = 1;
        }
        for (; next < chain.size(); ++next) {
            std::vector<float> out((size_t) n * n_embd);
            qor_stage st = chain[next].get();
            EXPECT_EQ(qor_stage_feed_hidden(st, 0, h.data(), n, pos, st == tail ? nullptr : out.data(), err, sizeof err), 0) << err;
            h.swap(out);
        }
    };

    feed(prompt, 0);
    for (size_t i = 0; i < prompt.size(); ++i) {
        const float * row = llama_get_logits_ith(tail->ctx, (int) i);
        r.logits.emplace_back(row, row + nv);
    }
    int pos = (int) prompt.size();
    for (int s = 0; s < n_steps; ++s) {
        llama_token t = -1;
        EXPECT_EQ(qor_stage_sample(tail, 0, &greedy, &t, err, sizeof err), 0) << err;
        r.tokens.push_back(t);
        feed({t}, pos++);
        const float * row = llama_get_logits_ith(tail->ctx, -1);
        r.logits.emplace_back(row, row + nv);
    }
    return r;
}

std::vector<llama_token> tokenize(const std::string & path, const char * text) {
    char err[256];
    qor_stage_ptr st(qor_stage_create(path.c_str(), 0, -1, 512, 1, 1, err, sizeof err));
    std::vector<llama_token> toks(256);
    const int n = qor_stage_tokenize(st.get(), text, 1, toks.data(), (int) toks.size());
    toks.resize(n > 0 ? n : 0);
    return toks;
}

void expect_same(const run_result & want, const run_result & got, const char * what) {
    ASSERT_EQ(want.logits.size(), got.logits.size()) << what;
    for (size_t i = 0; i < want.logits.size(); ++i) {
        ASSERT_EQ(0, std::memcmp(want.logits[i].data(), got.logits[i].data(), want.logits[i].size() * sizeof(float)))
            << what << ": logits row " << i << " differ";
    }
    EXPECT_EQ(want.tokens, got.tokens) << what;
}

struct split_case {
    const char * name;
    bool real; // a model made elsewhere, in the real-models folder
    std::vector<int> two;
    std::vector<int> three;
};

void PrintTo(const split_case & c, std::ostream * os) { *os << c.name; }

class StageSplit : public ::testing::TestWithParam<split_case> {
  protected:
    void SetUp() override { quiet_llama_logs(); }
};

TEST_P(StageSplit, WindowsReproduceTheWholeModel) {
    const split_case & c = GetParam();
    const std::string path = c.real ? real_model(c.name) : test_model(c.name);
    if (path.empty()) {
        GTEST_SKIP() << "real model " << c.name << " not found (set QOR_REAL_MODELS); skipping";
    }
    const std::vector<llama_token> prompt = tokenize(path, prompt_text);
    ASSERT_GE(prompt.size(), 15u);

    const run_result whole = run_whole(path, prompt);
    // a degenerate model would make the token comparison meaningless
    EXPECT_GT(std::set<llama_token>(whole.tokens.begin(), whole.tokens.end()).size(), 1u);

    expect_same(whole, run_chain(path, {}, prompt), "whole-model stage");
    expect_same(whole, run_chain(path, c.two, prompt), "two windows");
    expect_same(whole, run_chain(path, c.three, prompt), "three windows");
}

INSTANTIATE_TEST_SUITE_P(Models, StageSplit, ::testing::Values(
    split_case{"tiny-llama.gguf", false, {2}, {1, 3}},
    split_case{"tiny-qwen2.gguf", false, {2}, {1, 2}},
    split_case{"tiny-qwen3.gguf", false, {2}, {2, 3}},
    split_case{"stories260K.gguf", true, {2}, {2, 4}}),
    [](const ::testing::TestParamInfo<split_case> & info) {
        std::string n = info.param.name;
        n = n.substr(0, n.find('.'));
        std::replace(n.begin(), n.end(), '-', '_');
        return n;
    });

// Captures one named tensor of the whole model's graph as it is computed.
struct tensor_tap {
    std::string name;
    std::vector<float> data;

    static bool callback(ggml_tensor * t, bool ask, void * user) {
        auto * tap = (tensor_tap *) user;
        if (tap->name != t->name) {
            return !ask ? true : false;
        }
        if (!ask) {
            tap->data.resize(ggml_nelements(t));
            ggml_backend_tensor_get(t, tap->data.data(), 0, ggml_nbytes(t));
        }
        return true;
    }
};

// The hidden state a head window hands on is what the whole model holds at
// that layer boundary: the output of layer k - 1.
TEST(StageHead, OutputIsTheWholeModelsLayerOutput) {
    quiet_llama_logs();
    const std::string path = test_model("tiny-qwen2.gguf");
    const std::vector<llama_token> prompt = tokenize(path, prompt_text);
    for (int k : {1, 3}) {
        tensor_tap tap;
        tap.name = "l_out-" + std::to_string(k - 1);
        ReferenceParams params = whole_params();
        params.cb_eval = tensor_tap::callback;
        params.cb_eval_data = &tap;
        ReferenceModel m(path, params);
        ASSERT_TRUE(m.ok());
        ASSERT_TRUE(m.decode(prompt, 0, /*all_rows =*/ true));
        ASSERT_EQ(tap.data.size(), prompt.size() * 64) << tap.name;

        char err[256];
        qor_stage_ptr head(qor_stage_create(path.c_str(), 0, k, 4096, 1, 2, err, sizeof err));
        ASSERT_NE(head, nullptr) << err;
        std::vector<float> out(prompt.size() * 64);
        ASSERT_EQ(qor_stage_feed_tokens(head.get(), 0, prompt.data(), (int) prompt.size(), 0, out.data(), err, sizeof err), 0) << err;
        EXPECT_EQ(0, std::memcmp(out.data(), tap.data.data(), out.size() * sizeof(float))) << "boundary " << k;
    }
}

// Writes a copy of a llama model under the name of another architecture
// whose loader reads the same keys and tensors (ernie4_5 in its dense form).
bool write_as_architecture(const std::string & src, const std::string & dst, const std::string & arch) {
    ggml_context * data_ctx = nullptr;
    gguf_init_params params = { /*no_alloc =*/ false, /*ctx =*/ &data_ctx };
    const gguf_context_ptr in_file(gguf_init_from_file(src.c_str(), params));
    const ggml_context_ptr data(data_ctx);
    if (!in_file) return false;
    const gguf_context * in = in_file.get();
    const gguf_context_ptr out_file(gguf_init_empty());
    gguf_context * out = out_file.get();
    gguf_set_kv(out, in);
    bool ok = true;
    for (int64_t i = 0; i < gguf_get_n_kv(in); ++i) {
        const std::string key = gguf_get_key(in, i);
        if (key.rfind("llama.", 0) != 0) continue;
        const std::string renamed = arch + key.substr(5);
        switch (gguf_get_kv_type(in, i)) {
            case GGUF_TYPE_UINT32:  gguf_set_val_u32(out, renamed.c_str(), gguf_get_val_u32(in, i)); break;
            case GGUF_TYPE_INT32:   gguf_set_val_i32(out, renamed.c_str(), gguf_get_val_i32(in, i)); break;
            case GGUF_TYPE_FLOAT32: gguf_set_val_f32(out, renamed.c_str(), gguf_get_val_f32(in, i)); break;
            case GGUF_TYPE_BOOL:    gguf_set_val_bool(out, renamed.c_str(), gguf_get_val_bool(in, i)); break;
            default: ok = false;
        }
        gguf_remove_key(out, key.c_str());
    }
    gguf_set_val_str(out, "general.architecture", arch.c_str());
    for (int64_t i = 0; i < gguf_get_n_tensors(in); ++i) {
        gguf_add_tensor(out, ggml_get_tensor(data.get(), gguf_get_tensor_name(in, i)));
    }
    return ok && gguf_write_to_file(out, dst.c_str(), false);
}

// A non-tail window keeps what only it needs: the cache of its own layers,
// no logits buffer, and embeddings on whatever the caller sets later.
TEST(StageWindow, NonTailKeepsOnlyItsOwnState) {
    quiet_llama_logs();
    const std::string path = test_model("tiny-llama.gguf");
    char err[256];
    qor_stage_ptr head(qor_stage_create(path.c_str(), 0, 1, 512, 1, 2, err, sizeof err));
    qor_stage_ptr rest(qor_stage_create(path.c_str(), 1, -1, 512, 1, 2, err, sizeof err));
    ASSERT_TRUE(head && rest) << err;

    llama_set_embeddings(head->ctx, false);
    const std::vector<llama_token> toks = {1, 450, 4996, 17354, 1701};
    std::vector<float> h(toks.size() * 64);
    ASSERT_EQ(qor_stage_feed_tokens(head.get(), 0, toks.data(), (int) toks.size(), 0, h.data(), err, sizeof err), 0) << err;
    ASSERT_EQ(qor_stage_feed_hidden(rest.get(), 0, h.data(), (int) toks.size(), 0, nullptr, err, sizeof err), 0) << err;
    EXPECT_EQ(llama_get_logits(head->ctx), nullptr);
    EXPECT_NE(llama_get_logits(rest->ctx), nullptr);

    // The saved state of a sequence grows per position by a fixed cell record
    // plus the cache rows of each layer the window holds: with 1, 2 and 3
    // layers the growth is linear in the window's layer count.
    qor_stage_ptr head2(qor_stage_create(path.c_str(), 0, 2, 512, 1, 2, err, sizeof err));
    ASSERT_TRUE(head2) << err;
    ASSERT_EQ(qor_stage_feed_tokens(head2.get(), 0, toks.data(), (int) toks.size(), 0, h.data(), err, sizeof err), 0) << err;
    auto growth = [&](qor_stage st, bool tokens_in) {
        const size_t before = llama_state_seq_get_size(st->ctx, 0);
        std::vector<float> in = h, out(h.size());
        const int rc = tokens_in
            ? qor_stage_feed_tokens(st, 0, toks.data(), (int) toks.size(), 5, out.data(), err, sizeof err)
            : qor_stage_feed_hidden(st, 0, in.data(), (int) toks.size(), 5, nullptr, err, sizeof err);
        EXPECT_EQ(rc, 0) << err;
        return (long) llama_state_seq_get_size(st->ctx, 0) - (long) before;
    };
    const long one = growth(head.get(), true), two = growth(head2.get(), true), three = growth(rest.get(), false);
    EXPECT_GT(two, one);
    EXPECT_EQ(three - one, 2 * (two - one));

    // a window past layer 0 takes hidden states only
    std::vector<float> out(64);
    EXPECT_NE(llama_decode(rest->ctx, llama_batch_get_one(const_cast<llama_token *>(toks.data()), 1)), 0);
}

// Architectures whose graph does not know windows run only whole.
TEST(StageWindow, OtherArchitecturesRefuseAWindow) {
    quiet_llama_logs();
    const std::string path = test_model("tiny-ernie-from-llama.gguf");
    ASSERT_TRUE(write_as_architecture(test_model("tiny-llama.gguf"), path, "ernie4_5"));
    char err[256] = "";
    qor_stage whole = qor_stage_create(path.c_str(), 0, -1, 512, 1, 2, err, sizeof err);
    ASSERT_NE(whole, nullptr) << err;
    EXPECT_EQ(qor_stage_is_tail(whole), 1);
    qor_stage_destroy(whole);

    for (auto window : {std::make_pair(0, 2), std::make_pair(2, -1)}) {
        EXPECT_EQ(qor_stage_create(path.c_str(), window.first, window.second, 512, 1, 2, err, sizeof err), nullptr);
        EXPECT_STREQ(err, "stage: failed to create context");
    }
    std::remove(path.c_str());
}

} // namespace
