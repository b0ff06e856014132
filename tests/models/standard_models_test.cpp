// The models every other test area relies on: each must load in llama.cpp
// with the shape, tokenizer and template it is documented to have, and
// must produce usable logits.

#include "model_test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <set>
#include <string>

namespace {

const std::string k_models = test_models_dir();
const std::string k_vocab_dir = QOR_LLAMA_VOCAB_DIR;

// The doubled backslashes leave \n as two characters in the template text, for Jinja to turn into
// a newline. The test compares the whole text, so it must match the model's template byte for
// byte.
const char * const k_chatml =
    "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + '\\n'}}"
    "{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";

// One row of expectations. At most one of template_file and template_text is set; with both null
// the model must carry no template at all.
struct StandardModel {
    const char * file;
    const char * arch;
    int          n_layer;
    const char * vocab;            // source vocabulary in the llama.cpp models dir
    const char * template_file;    // under the llama.cpp models dir, or nullptr
    const char * template_text;    // or inline, or nullptr
    const char * name;             // expected general.name, or nullptr for any
    ggml_type    matrix_type;
    const char * present_tensor;   // a tensor the arch must have
    const char * absent_tensor;    // and one it must not
};

// The tensor pairs pin down what the other columns cannot. The qwen2 rows need attention biases
// and no query norm, the qwen3 rows the reverse, though both share a vocabulary. Blocks count from
// 0, so 24 layers means blk.23 exists and blk.24 does not.
const StandardModel k_standard[] = {
    { "tiny-llama.gguf",        "llama", 4,  "ggml-vocab-llama-spm.gguf", nullptr, nullptr, nullptr, GGML_TYPE_F32,
      "blk.3.ffn_down.weight", "blk.0.attn_q.bias" },
    { "tiny-qwen2.gguf",        "qwen2", 4,  "ggml-vocab-qwen2.gguf", nullptr, nullptr, nullptr, GGML_TYPE_F32,
      "blk.0.attn_v.bias", "blk.0.attn_q_norm.weight" },
    { "tiny-qwen3.gguf",        "qwen3", 4,  "ggml-vocab-qwen2.gguf", nullptr, nullptr, nullptr, GGML_TYPE_F32,
      "blk.0.attn_k_norm.weight", "blk.0.attn_q.bias" },
    { "tiny-qwen3-chat.gguf",   "qwen3", 4,  "ggml-vocab-qwen2.gguf", "templates/Qwen-Qwen3-0.6B.jinja", nullptr, "Tiny Qwen3",
      GGML_TYPE_F32, "blk.0.attn_q_norm.weight", "blk.0.attn_q.bias" },
    { "tiny-qwen2-chat.gguf",   "qwen2", 4,  "ggml-vocab-qwen2.gguf", "templates/Qwen-Qwen2.5-7B-Instruct.jinja", nullptr, "Tiny Qwen2",
      GGML_TYPE_F32, "blk.0.attn_q.bias", "blk.0.attn_q_norm.weight" },
    { "tiny-llama-chatml.gguf", "llama", 4,  "ggml-vocab-llama-spm.gguf", nullptr, k_chatml, "Tiny Llama Chat", GGML_TYPE_F32,
      "blk.0.attn_q.weight", "blk.0.attn_q.bias" },
    { "llama-24l.gguf",         "llama", 24, "ggml-vocab-llama-spm.gguf", nullptr, nullptr, nullptr, GGML_TYPE_F32,
      "blk.23.ffn_down.weight", "blk.24.attn_norm.weight" },
    { "tiny-llama-q4_0.gguf",   "llama", 4,  "ggml-vocab-llama-spm.gguf", nullptr, nullptr, nullptr, GGML_TYPE_Q4_0,
      "blk.0.attn_q.weight", "blk.0.attn_q.bias" },
};

// names the case in test listings instead of dumping its bytes
void PrintTo(const StandardModel & m, std::ostream * os) { *os << m.file; }

class StandardModels : public ::testing::TestWithParam<StandardModel> {};

// gtest accepts only letters, digits and underscores in a parameter name, and names must be
// unique: tiny-llama-q4_0.gguf becomes tiny_llama_q4_0.
std::string model_name(const ::testing::TestParamInfo<StandardModel> & info) {
    std::string s = info.param.file;
    s = s.substr(0, s.find(".gguf"));
    for (char & c : s) {
        // The cast matters because isalnum is undefined for a negative char.
        c = std::isalnum((unsigned char) c) ? c : '_';
    }
    return s;
}

// A missing key gives "", the same as an empty value. Longer values are cut to the 255 characters
// that fit beside the terminator.
std::string meta(const llama_model * model, const char * key) {
    char buf[256] = {};
    return llama_model_meta_val_str(model, key, buf, sizeof buf) < 0 ? "" : buf;
}

TEST_P(StandardModels, HasTheDocumentedShapeAndMetadata) {
    const StandardModel & m = GetParam();
    llama_model_ptr model = load_model(k_models + "/" + m.file, WeightLayout::repacked);
    ASSERT_TRUE(model) << "llama.cpp cannot load " << m.file;

    EXPECT_EQ(llama_model_n_layer(model.get()), m.n_layer);
    // The sizes are shared by every row: 64 over 4 heads is 16 a head, and 2 key/value heads serve
    // two query heads each.
    EXPECT_EQ(llama_model_n_embd(model.get()), 64);
    EXPECT_EQ(llama_model_n_head(model.get()), 4);
    EXPECT_EQ(llama_model_n_head_kv(model.get()), 2);
    EXPECT_EQ(meta(model.get(), "general.architecture"), m.arch);
    if (m.name) {
        EXPECT_EQ(meta(model.get(), "general.name"), m.name);
    }

    const char * tmpl = llama_model_chat_template(model.get(), nullptr);
    if (m.template_file || m.template_text) {
        const std::string expected = m.template_file ? read_file(k_vocab_dir + "/" + m.template_file) : m.template_text;
        // An empty expected text would make the comparison below meaningless.
        ASSERT_FALSE(expected.empty());
        // Must stop here on null, since comparing a null char pointer with a std::string is
        // undefined.
        ASSERT_NE(tmpl, nullptr);
        EXPECT_EQ(tmpl, expected);
    } else {
        EXPECT_EQ(tmpl, nullptr) << "a template only where one is asked for";
    }

    // Tensor names and stored types are taken from the file itself, not from the loaded model.
    const GgufFile file(k_models + "/" + m.file);
    ASSERT_TRUE(file.gguf);
    EXPECT_TRUE(file.has_tensor(m.present_tensor));
    EXPECT_FALSE(file.has_tensor(m.absent_tensor));
    // llama.cpp falls back to the token embedding when this tensor is missing, so a successful
    // load does not prove it is there. It is also an ASSERT because tensor_type needs an existing
    // name.
    ASSERT_TRUE(file.has_tensor("output.weight")) << "the head is not tied to the embedding";
    EXPECT_EQ(file.tensor_type("output.weight"), m.matrix_type);
    EXPECT_EQ(file.tensor_type("blk.0.ffn_up.weight"), m.matrix_type);
    // Norms stay F32 even in the q4_0 model, where the two matrices above must be GGML_TYPE_Q4_0.
    EXPECT_EQ(file.tensor_type("blk.0.attn_norm.weight"), GGML_TYPE_F32);
}

TEST_P(StandardModels, TokenizesLikeItsSourceVocabulary) {
    const StandardModel & m = GetParam();
    llama_model_ptr model  = load_vocab(k_models + "/" + m.file);
    llama_model_ptr source = load_vocab(k_vocab_dir + "/" + m.vocab);
    ASSERT_TRUE(model);
    ASSERT_TRUE(source);

    // Equal ids for one phrase could hide a truncated vocabulary, so the sizes are compared as
    // well.
    EXPECT_EQ(llama_vocab_n_tokens(llama_model_get_vocab(model.get())),
              llama_vocab_n_tokens(llama_model_get_vocab(source.get())));
    const std::vector<llama_token> ids = tokenize(model.get(), "Hello world");
    // Two failed tokenizations would both be empty and compare equal; this rules that out.
    EXPECT_GE(ids.size(), 2u);
    EXPECT_EQ(ids, tokenize(source.get(), "Hello world"));
}

TEST_P(StandardModels, GreedyDecodingGivesVariedFiniteLogits) {
    const StandardModel & m = GetParam();
    llama_model_ptr model = load_model(k_models + "/" + m.file, WeightLayout::repacked);
    ASSERT_TRUE(model);

    std::vector<llama_token> generated;
    ASSERT_TRUE(greedy_decode(model.get(), tokenize(model.get(), "Hello world"), 4, generated));

    // the prediction must depend on the input, or every test sees one token
    const std::vector<llama_token> inputs = { 100, 200, 300, 400, 500, 600, 700, 800 };
    const std::vector<llama_token> next = next_tokens(model.get(), inputs);
    // The set drops repeats, so the eight inputs must lead to at least four different predictions.
    // A model that answers 7 to everything leaves a set of one and fails.
    EXPECT_GE(std::set<llama_token>(next.begin(), next.end()).size(), 4u);
}

// Runs the three tests above for each of the eight rows; a new row in k_standard is picked up
// without further changes.
INSTANTIATE_TEST_SUITE_P(Generated, StandardModels, ::testing::ValuesIn(k_standard), model_name);

} // namespace
