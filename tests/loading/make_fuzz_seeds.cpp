// Seeds of the load-path fuzz targets, made at run time (nothing binary is
// committed):
//   make_fuzz_seeds vocab OUT.gguf            a tiny SentencePiece vocabulary
//                                             for qor-make-model --vocab
//   make_fuzz_seeds corpus MODEL.gguf DIR     DIR/model/: the model and one
//                                             damaged copy per model fault;
//                                             DIR/adapter/: a fresh adapter
//                                             and its damaged copies
// The damaged copies are the regression cases of every fault found so far.

#include "damaged_files.h"
#include "fresh_adapter.h"

#include "gguf.h"
#include "ggml-cpp.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

namespace {

int write_vocab(const std::string & out) {
    struct token { const char * text; int32_t type; };  // 1 normal, 2 unknown, 3 control, 6 byte
    std::vector<token> tokens = { { "<unk>", 2 }, { "<s>", 3 }, { "</s>", 3 } };
    static char bytes[256][8];  // every byte has its token, as the tokenizer needs
    for (int b = 0; b < 256; ++b) {
        snprintf(bytes[b], sizeof(bytes[b]), "<0x%02X>", b);
        tokens.push_back({ bytes[b], 6 });
    }
    const token words[] = {
        { "\xE2\x96\x81", 1 }, { "\xE2\x96\x81Hello", 1 }, { "\xE2\x96\x81world", 1 }, { "\xE2\x96\x81" "caf", 1 },
        { "H", 1 }, { "e", 1 }, { "l", 1 }, { "o", 1 }, { "w", 1 }, { "r", 1 }, { "d", 1 }, { "c", 1 }, { "a", 1 },
        { "f", 1 }, { "\xC3\xA9", 1 }, { "1", 1 }, { "2", 1 }, { "3", 1 }, { "ll", 1 }, { "He", 1 },
    };
    tokens.insert(tokens.end(), std::begin(words), std::end(words));
    std::vector<const char *> texts;
    std::vector<float> scores;
    std::vector<int32_t> types;
    for (const token & t : tokens) {
        texts.push_back(t.text);
        scores.push_back(-(float) texts.size());
        types.push_back(t.type);
    }
    gguf_context_ptr g(gguf_init_empty());
    gguf_set_val_str(g.get(), "tokenizer.ggml.model", "llama");
    gguf_set_arr_str(g.get(), "tokenizer.ggml.tokens", texts.data(), texts.size());
    gguf_set_arr_data(g.get(), "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores.data(), scores.size());
    gguf_set_arr_data(g.get(), "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
    gguf_set_val_u32(g.get(), "tokenizer.ggml.unknown_token_id", 0);
    gguf_set_val_u32(g.get(), "tokenizer.ggml.bos_token_id", 1);
    gguf_set_val_u32(g.get(), "tokenizer.ggml.eos_token_id", 2);
    gguf_set_val_bool(g.get(), "tokenizer.ggml.add_bos_token", true);
    return gguf_write_to_file(g.get(), out.c_str(), false) ? 0 : 1;
}

int write_corpus(const std::string & model, const std::string & dir) {
    namespace fs = std::filesystem;
    fs::create_directories(dir + "/model");
    fs::create_directories(dir + "/adapter");
    fs::copy_file(model, dir + "/model/model.gguf", fs::copy_options::overwrite_existing);
    for (const std::string & d : model_damages()) {
        write_damaged_copy(model, dir + "/model/" + d + ".gguf", d);
    }
    fresh_adapter_options o;
    o.model_path = model;
    o.out_path = dir + "/adapter/adapter.gguf";
    o.rank = 1;
    o.targets = { "attn_q", "ffn_up" };
    std::string error;
    if (!make_fresh_adapter(o, error)) {
        fprintf(stderr, "make_fuzz_seeds: %s\n", error.c_str());
        return 1;
    }
    for (const std::string & d : adapter_damages()) {
        write_damaged_copy(o.out_path, dir + "/adapter/" + d + ".gguf", d);
    }
    return 0;
}

} // namespace

int main(int argc, char ** argv) {
    try {
        if (argc == 3 && strcmp(argv[1], "vocab") == 0) {
            return write_vocab(argv[2]);
        }
        if (argc == 4 && strcmp(argv[1], "corpus") == 0) {
            return write_corpus(argv[2], argv[3]);
        }
    } catch (const std::exception & e) {
        fprintf(stderr, "make_fuzz_seeds: %s\n", e.what());
        return 1;
    }
    fprintf(stderr, "usage: make_fuzz_seeds vocab OUT.gguf | corpus MODEL.gguf DIR\n");
    return 2;
}
