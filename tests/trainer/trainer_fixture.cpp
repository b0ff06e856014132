#include "trainer_fixture.h"

#include "fresh_adapter.h"

#include "ggml-cpp.h"
#include "gguf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

std::string trainer_model(const std::string & file) {
    return std::string(QOR_TRAINER_MODELS_DIR) + "/" + file;
}

const std::vector<std::string> & all_targets() {
    static const std::vector<std::string> targets = {
        "attn_q", "attn_k", "attn_v", "attn_output", "ffn_gate", "ffn_up", "ffn_down" };
    return targets;
}

void make_adapter(const std::string & model, const std::string & out, int rank,
                  const std::vector<std::string> & targets, uint64_t seed) {
    fresh_adapter_options o;
    o.model_path = model;
    o.out_path = out;
    o.rank = rank;
    o.alpha = 2.0f * (float) rank;
    o.targets = targets;
    o.seed = seed;
    std::string error;
    ASSERT_TRUE(make_fresh_adapter(o, error)) << error;
}

std::string learnable_texts(int repeats) {
    // Each text repeats its sentence, so an example fills most of its row
    // (about 50 tokens) and the grouped evaluation scores few pad positions.
    static const char * const sentences[] = {
        "the cat sat on the mat and looked at the dog",
        "one two three four five six seven eight nine ten",
        "red green blue yellow black white red green blue yellow",
        "hello world this is a small test of the trainer",
    };
    std::string out;
    for (int rep = 0; rep < 2; ++rep) {
        for (const char * s : sentences) {
            std::string text;
            for (int k = 0; k < repeats; ++k) {
                text += (k ? " " : "") + std::string(s);
            }
            out += "{\"text\": \"" + text + "\"}\n";
        }
    }
    return out;
}

void prepare(const std::string & model, const std::string & texts_path, const std::string & shard_path,
             int steps, int batch_size, uint32_t seed) {
    char err[256] = "";
    ASSERT_EQ(qor_prepare_shard(model.c_str(), texts_path.c_str(), shard_path.c_str(), seed, steps, batch_size,
                                err, sizeof(err)), 0) << err;
}

qor_trainer_spec make_spec(const std::string & model, const std::string & adapter, const std::string & shard,
                           int steps, int batch_size, float lr) {
    return adam_spec(model, adapter, shard, steps, batch_size, lr, /*n_threads =*/ 2); // strings: the caller's
}

qor_trainer_ptr create_trainer(const qor_trainer_spec & spec, std::string * error) {
    char err[512] = "";
    qor_trainer_ptr t(qor_trainer_create(&spec, err, sizeof(err)));
    if (error != nullptr) {
        *error = err;
    }
    return t;
}

AdapterFile::AdapterFile(const std::string & path) {
    ggml_context * ctx = nullptr;
    gguf_init_params params = { /*no_alloc =*/ false, /*ctx =*/ &ctx };
    gguf_context_ptr gguf(gguf_init_from_file(path.c_str(), params));
    if (!gguf) {
        throw std::runtime_error("cannot read adapter " + path);
    }
    ggml_context_ptr data(ctx);
    for (int64_t i = 0; i < gguf_get_n_kv(gguf.get()); ++i) {
        std::string value;
        switch (gguf_get_kv_type(gguf.get(), i)) {
            case GGUF_TYPE_STRING:  value = gguf_get_val_str(gguf.get(), i); break;
            case GGUF_TYPE_FLOAT32: value = std::to_string(gguf_get_val_f32(gguf.get(), i)); break;
            case GGUF_TYPE_UINT32:  value = std::to_string(gguf_get_val_u32(gguf.get(), i)); break;
            default:                value = "?"; break;
        }
        kv.push_back(std::string(gguf_get_key(gguf.get(), i)) + "=" + value);
    }
    for (int64_t i = 0; i < gguf_get_n_tensors(gguf.get()); ++i) {
        const char * name = gguf_get_tensor_name(gguf.get(), i);
        const ggml_tensor * t = ggml_get_tensor(ctx, name);
        names.push_back(name);
        shapes.push_back({ t->ne[0], t->ne[1], t->ne[2], t->ne[3] });
        if (t->type == GGML_TYPE_F32) {
            const float * f = (const float *) t->data;
            values.emplace_back(f, f + ggml_nelements(t));
        } else {
            values.emplace_back();
        }
    }
}

const std::vector<float> & AdapterFile::tensor(const std::string & name) const {
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            return values[i];
        }
    }
    throw std::runtime_error("no tensor " + name);
}

uint64_t file_hash(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    uint64_t h = 0xcbf29ce484222325ull;
    char buf[1 << 16];
    while (in.read(buf, sizeof(buf)) || in.gcount() > 0) {
        for (std::streamsize i = 0; i < in.gcount(); ++i) {
            h = (h ^ (unsigned char) buf[i]) * 0x100000001b3ull;
        }
    }
    return h;
}

void fill_b_tensors(const std::string & path, uint64_t seed) {
    ggml_context * ctx = nullptr;
    gguf_init_params params = { /*no_alloc =*/ false, /*ctx =*/ &ctx };
    gguf_context_ptr gguf(gguf_init_from_file(path.c_str(), params));
    ASSERT_TRUE(gguf) << path;
    ggml_context_ptr data(ctx);
    uint64_t state = seed;
    for (int64_t i = 0; i < gguf_get_n_tensors(gguf.get()); ++i) {
        const std::string name = gguf_get_tensor_name(gguf.get(), i);
        if (name.size() < 7 || name.compare(name.size() - 7, 7, ".lora_b") != 0) {
            continue;
        }
        ggml_tensor * t = ggml_get_tensor(ctx, name.c_str());
        float * f = (float *) t->data;
        for (int64_t j = 0; j < ggml_nelements(t); ++j) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            f[j] = ((float) (state >> 40) / (float) (1 << 24) - 0.5f) * 0.02f;
        }
    }
    gguf_context_ptr out(gguf_init_empty());
    gguf_set_kv(out.get(), gguf.get());
    for (int64_t i = 0; i < gguf_get_n_tensors(gguf.get()); ++i) {
        gguf_add_tensor(out.get(), ggml_get_tensor(ctx, gguf_get_tensor_name(gguf.get(), i)));
    }
    ASSERT_TRUE(gguf_write_to_file(out.get(), path.c_str(), false));
}

std::vector<std::string> unchanged_tensors(const AdapterFile & before, const AdapterFile & after) {
    std::vector<std::string> same;
    for (size_t i = 0; i < after.names.size(); ++i) {
        if (before.tensor(after.names[i]) == after.values[i]) {
            same.push_back(after.names[i]);
        }
    }
    return same;
}
