#include "chat_test_support.h"

#include "ggml-cpp.h"
#include "gguf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>


bool make_model(const std::vector<std::string> & args) {
    std::string cmd = "'" + make_model_tool() + "'";
    for (const std::string & a : args) {
        cmd += " '" + a + "'";
    }
    cmd += " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

qor_chat_sampling greedy_sampling() {
    qor_chat_sampling s = {};
    s.penalty_repeat = 1.0f;
    return s; // temp 0: greedy; every other stage off
}

qor_chat_ptr open_chat(const std::string & path, int32_t n_ctx, const qor_chat_sampling * settings) {
    const qor_chat_sampling greedy = greedy_sampling();
    char err[256] = "";
    qor_chat_ptr chat(qor_chat_create_with_sampling(path.c_str(), n_ctx, 2, settings ? settings : &greedy,
                                               err, sizeof(err)));
    EXPECT_NE(chat, nullptr) << path << ": " << err;
    return chat;
}

// Copies key i of src into dst under `key`.
static void copy_kv(gguf_context * dst, const gguf_context * src, int64_t i, const char * key) {
    switch (gguf_get_kv_type(src, i)) {
        case GGUF_TYPE_UINT8:   gguf_set_val_u8  (dst, key, gguf_get_val_u8  (src, i)); break;
        case GGUF_TYPE_INT8:    gguf_set_val_i8  (dst, key, gguf_get_val_i8  (src, i)); break;
        case GGUF_TYPE_UINT16:  gguf_set_val_u16 (dst, key, gguf_get_val_u16 (src, i)); break;
        case GGUF_TYPE_INT16:   gguf_set_val_i16 (dst, key, gguf_get_val_i16 (src, i)); break;
        case GGUF_TYPE_UINT32:  gguf_set_val_u32 (dst, key, gguf_get_val_u32 (src, i)); break;
        case GGUF_TYPE_INT32:   gguf_set_val_i32 (dst, key, gguf_get_val_i32 (src, i)); break;
        case GGUF_TYPE_FLOAT32: gguf_set_val_f32 (dst, key, gguf_get_val_f32 (src, i)); break;
        case GGUF_TYPE_UINT64:  gguf_set_val_u64 (dst, key, gguf_get_val_u64 (src, i)); break;
        case GGUF_TYPE_INT64:   gguf_set_val_i64 (dst, key, gguf_get_val_i64 (src, i)); break;
        case GGUF_TYPE_FLOAT64: gguf_set_val_f64 (dst, key, gguf_get_val_f64 (src, i)); break;
        case GGUF_TYPE_BOOL:    gguf_set_val_bool(dst, key, gguf_get_val_bool(src, i)); break;
        case GGUF_TYPE_STRING:  gguf_set_val_str (dst, key, gguf_get_val_str (src, i)); break;
        case GGUF_TYPE_ARRAY: {
            const size_t n = gguf_get_arr_n(src, i);
            if (gguf_get_arr_type(src, i) == GGUF_TYPE_STRING) {
                std::vector<const char *> items(n);
                for (size_t j = 0; j < n; ++j) {
                    items[j] = gguf_get_arr_str(src, i, j);
                }
                gguf_set_arr_str(dst, key, items.data(), n);
            } else {
                gguf_set_arr_data(dst, key, gguf_get_arr_type(src, i), gguf_get_arr_data(src, i), n);
            }
            break;
        }
        default:
            ADD_FAILURE() << "unexpected GGUF type for " << key;
    }
}

void copy_gguf(const std::string & src_path, const std::string & dst_path, const GgufEdit & edit) {
    ggml_context * data_ctx = nullptr;
    gguf_init_params params = { /*no_alloc =*/ false, /*ctx =*/ &data_ctx };
    const gguf_context_ptr src_file(gguf_init_from_file(src_path.c_str(), params));
    const ggml_context_ptr data(data_ctx);
    ASSERT_NE(src_file, nullptr) << src_path;
    const gguf_context * src = src_file.get();

    const std::string old_arch = gguf_get_val_str(src, gguf_find_key(src, "general.architecture"));
    const gguf_context_ptr dst_file(gguf_init_empty());
    gguf_context * dst = dst_file.get();
    for (int64_t i = 0; i < gguf_get_n_kv(src); ++i) {
        std::string key = gguf_get_key(src, i);
        if (std::find(edit.drop.begin(), edit.drop.end(), key) != edit.drop.end()) {
            continue;
        }
        if (!edit.arch.empty() && key.rfind(old_arch + ".", 0) == 0) {
            key = edit.arch + key.substr(old_arch.size());
        }
        copy_kv(dst, src, i, key.c_str());
    }
    if (!edit.arch.empty()) {
        gguf_set_val_str(dst, "general.architecture", edit.arch.c_str());
    }
    for (const auto & kv : edit.set_str) {
        gguf_set_val_str(dst, kv.first.c_str(), kv.second.c_str());
    }
    for (const auto & kv : edit.set_i32_arr) {
        gguf_set_arr_data(dst, kv.first.c_str(), GGUF_TYPE_INT32, kv.second.data(), kv.second.size());
    }
    // (the data context also holds one tensor with the whole binary blob)
    for (int64_t i = 0; i < gguf_get_n_tensors(src); ++i) {
        gguf_add_tensor(dst, ggml_get_tensor(data.get(), gguf_get_tensor_name(src, i)));
    }
    EXPECT_TRUE(gguf_write_to_file(dst, dst_path.c_str(), false)) << dst_path;
}

static bool ends_with(const std::string & s, const std::string & suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void write_lora_adapter(const std::string & base_model, const std::string & out, uint32_t seed,
                        float magnitude, int rank) {
    ggml_context * meta_ctx = nullptr;
    gguf_init_params params = { /*no_alloc =*/ true, /*ctx =*/ &meta_ctx };
    const gguf_context_ptr base_file(gguf_init_from_file(base_model.c_str(), params));
    const ggml_context_ptr meta_owner(meta_ctx);
    ASSERT_NE(base_file, nullptr) << base_model;
    const gguf_context * base = base_file.get();
    ggml_context * meta = meta_owner.get();

    struct pair_shape { std::string name; int64_t n_in, n_out; };
    std::vector<pair_shape> shapes;
    for (ggml_tensor * t = ggml_get_first_tensor(meta); t != nullptr; t = ggml_get_next_tensor(meta, t)) {
        const std::string name = ggml_get_name(t);
        if (ends_with(name, "attn_q.weight") || ends_with(name, "attn_v.weight")) {
            shapes.push_back({ name, t->ne[0], t->ne[1] });
        }
    }
    ASSERT_FALSE(shapes.empty());

    ggml_init_params ip = {};
    ip.mem_size = 2 * shapes.size() * ggml_tensor_overhead() + 1024;
    for (const pair_shape & s : shapes) {
        ip.mem_size += (size_t) (s.n_in + s.n_out) * rank * sizeof(float) + 2 * GGML_MEM_ALIGN;
    }
    const ggml_context_ptr tensors_owner(ggml_init(ip));
    ggml_context * tensors = tensors_owner.get();

    const gguf_context_ptr gguf_file(gguf_init_empty());
    gguf_context * gguf = gguf_file.get();
    gguf_set_val_str(gguf, "general.type", "adapter");
    gguf_set_val_str(gguf, "general.architecture", gguf_get_val_str(base, gguf_find_key(base, "general.architecture")));
    gguf_set_val_str(gguf, "adapter.type", "lora");
    gguf_set_val_f32(gguf, "adapter.lora.alpha", (float) rank); // scale alpha / rank = 1

    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-magnitude, magnitude);
    for (const pair_shape & s : shapes) {
        ggml_tensor * a = ggml_new_tensor_2d(tensors, GGML_TYPE_F32, s.n_in, rank);
        ggml_tensor * b = ggml_new_tensor_2d(tensors, GGML_TYPE_F32, rank, s.n_out);
        ggml_set_name(a, (s.name + ".lora_a").c_str());
        ggml_set_name(b, (s.name + ".lora_b").c_str());
        for (ggml_tensor * t : { a, b }) {
            float * v = (float *) t->data;
            for (int64_t i = 0; i < ggml_nelements(t); ++i) {
                v[i] = dist(rng);
            }
            gguf_add_tensor(gguf, t);
        }
    }
    EXPECT_TRUE(gguf_write_to_file(gguf, out.c_str(), false)) << out;
}

// The scripted sampler: selects its next token whatever the logits say.
static const char * script_name(const llama_sampler *) { return "script"; }

static void script_accept(llama_sampler * smpl, llama_token) {
    ((ScriptedSampler *) smpl->ctx)->accepted++;
}

static void script_apply(llama_sampler * smpl, llama_token_data_array * cur_p) {
    ScriptedSampler * s = (ScriptedSampler *) smpl->ctx;
    const size_t step = s->drawn++;
    if (s->on_step) {
        s->on_step(step);
    }
    const llama_token token = step < s->tokens.size() ? s->tokens[step] : s->then;
    for (size_t i = 0; i < cur_p->size; ++i) {
        if (cur_p->data[i].id == token) {
            cur_p->selected = (int64_t) i;
            return;
        }
    }
    ADD_FAILURE() << "scripted token " << token << " is not among the candidates";
    cur_p->selected = 0;
}

static llama_sampler_i make_script_iface() {
    llama_sampler_i iface = {};
    iface.name   = script_name;
    iface.accept = script_accept;
    iface.apply  = script_apply;
    return iface;
}

void ScriptedSampler::install(qor_chat_impl * chat) {
    static llama_sampler_i iface = make_script_iface();
    if (then == LLAMA_TOKEN_NULL) {
        then = llama_vocab_eos(chat->vocab);
    }
    llama_sampler_free(chat->sampler);
    chat->sampler = llama_sampler_init(&iface, this);
}

void ScriptedSampler::install_repeating(qor_chat_impl * chat, const std::string & piece) {
    then = single_token(chat, piece);
    install(chat);
}

int32_t count_tokens(const qor_chat_impl * chat, const std::string & text) {
    const int32_t n = llama_tokenize(chat->vocab, text.c_str(), (int32_t) text.size(), nullptr, 0, false, true);
    return n < 0 ? -n : n;
}

llama_token single_token(const qor_chat_impl * chat, const std::string & text) {
    llama_token tokens[4];
    const int32_t n = llama_tokenize(chat->vocab, text.c_str(), (int32_t) text.size(), tokens, 4, false, true);
    EXPECT_EQ(n, 1) << "'" << text << "' is not a single token";
    return n == 1 ? tokens[0] : LLAMA_TOKEN_NULL;
}

llama_token token_by_name(const qor_chat_impl * chat, const std::string & name) {
    for (llama_token t = 0; t < llama_vocab_n_tokens(chat->vocab); ++t) {
        if (name == llama_vocab_get_text(chat->vocab, t)) {
            return t;
        }
    }
    ADD_FAILURE() << "no token named " << name;
    return LLAMA_TOKEN_NULL;
}

int32_t PieceLog::callback(void * user_data, const char * piece, int32_t len) {
    PieceLog * log = (PieceLog *) user_data;
    log->pieces.emplace_back(piece, (size_t) len);
    if (log->on_piece) {
        log->on_piece(log->pieces.size());
    }
    return log->stop_at > 0 && (int) log->pieces.size() == log->stop_at ? 1 : 0;
}

std::string PieceLog::joined() const {
    std::string all;
    for (const std::string & p : pieces) {
        all += p;
    }
    return all;
}

void reset_decoded(qor_chat_impl * chat) {
    llama_synchronize(chat->ctx);
    llama_perf_context_reset(chat->ctx);
}

Decoded decoded(qor_chat_impl * chat) {
    llama_synchronize(chat->ctx);
    const llama_perf_context_data d = llama_perf_context(chat->ctx);
    return { d.n_p_eval, d.n_eval };
}

int32_t send(qor_chat_impl * chat, const char * text, PieceLog * log, std::string * err) {
    char buf[256] = "";
    const int32_t rc = qor_chat_send(chat, text, log ? PieceLog::callback : nullptr, log, buf, sizeof(buf));
    if (err != nullptr) {
        *err = buf;
    }
    return rc;
}

std::vector<float> next_logits(qor_chat_impl * chat, const std::string & text) {
    qor_chat_reset(chat);
    std::vector<llama_token> tokens(text.size() + 2);
    const int32_t n = llama_tokenize(chat->vocab, text.c_str(), (int32_t) text.size(), tokens.data(),
                                     (int32_t) tokens.size(), true, true);
    EXPECT_GT(n, 0);
    tokens.resize(n > 0 ? n : 0);
    EXPECT_TRUE(decode_tokens(chat, tokens.data(), n, 0));
    const float * logits = llama_get_logits_ith(chat->ctx, -1);
    std::vector<float> out(logits, logits + llama_vocab_n_tokens(chat->vocab));
    qor_chat_reset(chat);
    return out;
}

std::string chatml(const std::vector<chat_msg> & msgs) {
    std::string out;
    for (const chat_msg & m : msgs) {
        out += "<|im_start|>" + m.role + "\n" + m.content + "<|im_end|>\n";
    }
    return out + "<|im_start|>assistant\n";
}
