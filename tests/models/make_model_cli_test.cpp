// qor-make-model itself: determinism from the seed, the weight types, and
// clear failures on bad arguments.

#include "model_test_support.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// Small enough to write in a blink; the llama vocabulary is the default.
std::vector<std::string> small_llama(const std::string & out, const std::string & seed) {
    return { "--arch", "llama", "--out", out, "--layers", "2", "--embd", "32", "--heads", "2",
             "--ff", "64", "--seed", seed };
}

TEST(MakeModel, SameSeedSameBytesOtherSeedOtherWeights) {
    ScratchDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string a = dir.file("a.gguf"), b = dir.file("b.gguf"), c = dir.file("c.gguf");
    for (const auto & [out, seed] : { std::pair{ a, "7" }, { b, "7" }, { c, "8" } }) {
        const CommandResult r = run_make_model(small_llama(out, seed));
        ASSERT_EQ(r.exit_code, 0) << r.output;
    }
    EXPECT_EQ(read_file(a), read_file(b));

    const GgufFile fa(a), fc(c);
    ASSERT_TRUE(fa.gguf && fc.gguf);
    const int64_t n = gguf_get_n_tensors(fa.gguf.get());
    ASSERT_EQ(n, gguf_get_n_tensors(fc.gguf.get()));
    for (int64_t i = 0; i < n; ++i) {
        const std::string name = gguf_get_tensor_name(fa.gguf.get(), i);
        const bool is_norm = name.find("norm") != std::string::npos;
        EXPECT_EQ(fa.tensor_bytes(name) == fc.tensor_bytes(name), is_norm) << name;
    }
    // every layer and the head have weights of their own
    EXPECT_NE(fa.tensor_bytes("blk.0.attn_q.weight"), fa.tensor_bytes("blk.1.attn_q.weight"));
    EXPECT_NE(fa.tensor_bytes("token_embd.weight"), fa.tensor_bytes("output.weight"));
}

struct TypeCase {
    const char * arch;
    const char * type;
    ggml_type    matrix_type;
    uint32_t     file_type;
};

void PrintTo(const TypeCase & tc, std::ostream * os) { *os << tc.arch << " " << tc.type; }

class MakeModelTypes : public ::testing::TestWithParam<TypeCase> {};

TEST_P(MakeModelTypes, WritesMatricesInTheTypeAndLoads) {
    const TypeCase & tc = GetParam();
    ScratchDir dir;
    const std::string out = dir.file("m.gguf");
    const CommandResult r = run_make_model({ "--arch", tc.arch, "--out", out, "--layers", "1", "--embd", "32",
                                             "--heads", "2", "--kv-heads", "1", "--ff", "64", "--type", tc.type,
                                             "--ctx", "512", "--name", "Typed" });
    ASSERT_EQ(r.exit_code, 0) << r.output;

    const GgufFile file(out);
    ASSERT_TRUE(file.gguf);
    EXPECT_EQ(file.tensor_type("token_embd.weight"), tc.matrix_type);
    EXPECT_EQ(file.tensor_type("blk.0.ffn_down.weight"), tc.matrix_type);
    EXPECT_EQ(file.tensor_type("output_norm.weight"), GGML_TYPE_F32);
    EXPECT_EQ(file.u32("general.file_type"), tc.file_type);
    EXPECT_EQ(file.u32(std::string(tc.arch) + ".context_length"), 512u);
    EXPECT_EQ(file.str("general.name"), "Typed");

    llama_model_ptr model = load_model(out, WeightLayout::repacked);
    ASSERT_TRUE(model);
    EXPECT_EQ(llama_model_n_head_kv(model.get()), 1);
    std::vector<llama_token> generated;
    EXPECT_TRUE(greedy_decode(model.get(), tokenize(model.get(), "Hello world"), 2, generated));
}

const TypeCase k_types[] = {
    { "llama", "f16",  GGML_TYPE_F16,  1 },
    { "qwen2", "q4_0", GGML_TYPE_Q4_0, 2 },
    { "qwen3", "f16",  GGML_TYPE_F16,  1 },
};

INSTANTIATE_TEST_SUITE_P(All, MakeModelTypes, ::testing::ValuesIn(k_types),
                         [](const auto & info) { return std::string(info.param.arch) + "_" + info.param.type; });

// A head size apart from --embd/--heads sizes q and the output projection
// by heads * head size, and llama.cpp loads and runs it.
TEST(MakeModel, HeadDimSetsTheAttentionWidth) {
    const struct {
        const char * arch;
        const char * heads;
        const char * head_dim;
        int64_t      n_q;  // heads * head size
    } cases[] = {
        { "llama", "1", "16", 16 },
        { "qwen3", "1", "16", 16 },
        { "qwen3", "4", "32", 128 },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(std::string(c.arch) + " heads " + c.heads + " head-dim " + c.head_dim);
        ScratchDir dir;
        const std::string out = dir.file("m.gguf");
        const CommandResult r = run_make_model({ "--arch", c.arch, "--out", out, "--layers", "1", "--embd", "64",
                                                 "--heads", c.heads, "--kv-heads", "1", "--head-dim", c.head_dim,
                                                 "--ff", "32" });
        ASSERT_EQ(r.exit_code, 0) << r.output;

        const GgufFile file(out);
        ASSERT_TRUE(file.gguf);
        const uint32_t head_dim = (uint32_t) std::stoul(c.head_dim);
        for (const char * key : { ".attention.key_length", ".attention.value_length", ".rope.dimension_count" }) {
            EXPECT_EQ(file.u32(c.arch + std::string(key)), head_dim) << key;
        }
        const struct { const char * name; int64_t ne0, ne1; } shapes[] = {
            { "blk.0.attn_q.weight",      64,     c.n_q },
            { "blk.0.attn_k.weight",      64,     head_dim },
            { "blk.0.attn_output.weight", c.n_q,  64 },
        };
        for (const auto & sh : shapes) {
            const ggml_tensor * t = ggml_get_tensor(file.data.get(), sh.name);
            ASSERT_NE(t, nullptr) << sh.name;
            EXPECT_EQ(t->ne[0], sh.ne0) << sh.name;
            EXPECT_EQ(t->ne[1], sh.ne1) << sh.name;
        }

        llama_model_ptr model = load_model(out, WeightLayout::repacked);
        ASSERT_TRUE(model);
        std::vector<llama_token> generated;
        EXPECT_TRUE(greedy_decode(model.get(), tokenize(model.get(), "Hello world"), 2, generated));
    }
}

TEST(MakeModel, HelpDescribesTheOptions) {
    const CommandResult r = run_make_model({ "--help" });
    EXPECT_EQ(r.exit_code, 0);
    for (const char * flag : { "--arch", "--out", "--kv-heads", "--head-dim", "--type", "--vocab", "--template-text", "--ctx" }) {
        EXPECT_NE(r.output.find(flag), std::string::npos) << flag;
    }
}

TEST(MakeModel, BadArgumentsFailWithAMessage) {
    ScratchDir dir;
    const std::string out = dir.file("bad.gguf");
    const int usage = 2, failure = 1;
    const struct {
        std::vector<std::string> args;
        int                      exit_code;
        const char *             message;
    } cases[] = {
        { {},                                                              usage, "--arch is required" },
        { { "--arch", "gpt2", "--out", out },                              usage, "unknown architecture 'gpt2'" },
        { { "--arch", "llama" },                                           usage, "--out is required" },
        { { "--arch", "llama", "--out", out, "--bogus", "1" },             usage, "unknown option --bogus" },
        { { "--arch", "llama", "--out", out, "stray" },                    usage, "unexpected argument 'stray'" },
        { { "--arch", "llama", "--out", out, "--layers" },                 usage, "--layers needs a value" },
        { { "--arch", "llama", "--out", out, "--layers", "0" },            usage, "--layers must be between" },
        { { "--arch", "llama", "--out", out, "--layers", "4x" },           usage, "non-negative integer" },
        { { "--arch", "llama", "--out", out, "--seed", "-1" },             usage, "non-negative integer" },
        { { "--arch", "llama", "--out", out, "--heads", "3" },             usage, "not a multiple of --heads" },
        { { "--arch", "llama", "--out", out, "--kv-heads", "3" },          usage, "not a multiple of --kv-heads" },
        { { "--arch", "llama", "--out", out, "--head-dim", "15" },         usage, "must be even" },
        { { "--arch", "qwen2", "--out", out, "--head-dim", "8" },          usage, "--head-dim * --heads to equal --embd" },
        { { "--arch", "llama", "--out", out, "--type", "q4_0", "--head-dim", "4" }, usage, "multiples of 32" },
        { { "--arch", "llama", "--out", out, "--type", "q8_0" },           usage, "unknown --type 'q8_0'" },
        { { "--arch", "llama", "--out", out, "--type", "q4_0", "--ff", "48" }, usage, "multiples of 32" },
        { { "--arch", "llama", "--out", out, "--template", "a", "--template-text", "b" }, usage, "cannot both" },
        { { "--arch", "llama", "--out", out, "--template", dir.file("none.jinja") }, failure, "cannot read template" },
        { { "--arch", "llama", "--out", out, "--vocab", dir.file("none.gguf") }, failure, "cannot read vocabulary" },
        { { "--arch", "llama", "--out", dir.file("no/such/dir/m.gguf") },  failure, "cannot write" },
    };
    for (const auto & c : cases) {
        const CommandResult r = run_make_model(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.message;
        EXPECT_EQ(r.output.rfind("qor-make-model: ", 0), 0u) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << "expected '" << c.message << "' in: " << r.output;
    }
    EXPECT_TRUE(read_file(out).empty()) << "no file is left behind";
}

TEST(MakeModel, SaysWhatItWrote) {
    ScratchDir dir;
    const std::string out = dir.file("m.gguf");
    const CommandResult r = run_make_model({ "--arch", "qwen3", "--out", out, "--layers", "2", "--embd", "32", "--heads", "2" });
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("wrote " + out + ": qwen3, 2 layers, width 32, 2 heads (2 key/value), feed-forward 64, f32 weights"),
              std::string::npos) << r.output;
}

} // namespace
