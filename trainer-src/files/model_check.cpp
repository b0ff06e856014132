// Model and adapter checks ahead of llama.cpp's loaders.

#include "files/model_check.h"

#include "ggml-cpp.h"
#include "gguf.h"
#include "files/utf8_path.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <unordered_set>
#include <vector>

namespace {

// The bounds llama.cpp asserts on when it reads the header.
constexpr uint32_t kMaxLayers = 512;

struct file_closer {
    void operator()(FILE * f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// Seeks with a 64-bit offset: off_t, and so fseeko and ftello, is 32 bits
// under mingw-w64, which would wrap the sizes and offsets of files past 2 GiB.
int seek64(FILE * f, uint64_t offset, int whence) {
#ifdef _WIN32
    return _fseeki64(f, (__int64) offset, whence);
#else
    return fseeko(f, (off_t) offset, whence);
#endif
}

int64_t tell64(FILE * f) {
#ifdef _WIN32
    return _ftelli64(f);
#else
    return (int64_t) ftello(f);
#endif
}

// The GGUF description of a file, metadata only, and the file's size.
struct gguf_meta {
    gguf_context_ptr gguf;
    ggml_context_ptr tensors;  // tensor descriptions, no data
    uint64_t file_size = 0;
};

// False with an empty reason when the file cannot be opened.
bool open_meta(const std::string & path, gguf_meta & meta, std::string & reason) {
    file_ptr f(fopen_utf8(path, "rb"));
    if (!f) {
        return false;
    }
    const int64_t size = seek64(f.get(), 0, SEEK_END) == 0 ? tell64(f.get()) : -1;
    if (size < 0) {
        reason = "the file cannot be read";
        return false;
    }
    meta.file_size = (uint64_t) size;
    ggml_context * ctx = nullptr;
    gguf_init_params params = { /*no_alloc =*/ true, /*ctx =*/ &ctx };
    meta.gguf.reset(gguf_init_from_file(path.c_str(), params));
    meta.tensors.reset(ctx);
    if (!meta.gguf || ctx == nullptr) {
        reason = "not a readable GGUF file (damaged or cut short)";
        return false;
    }
    // every tensor's data must lie inside the file
    const uint64_t data = gguf_get_data_offset(meta.gguf.get());
    for (int64_t i = 0; i < gguf_get_n_tensors(meta.gguf.get()); ++i) {
        const uint64_t end = data + gguf_get_tensor_offset(meta.gguf.get(), i) + gguf_get_tensor_size(meta.gguf.get(), i);
        if (end > meta.file_size || end < data) {
            reason = std::string("tensor ") + gguf_get_tensor_name(meta.gguf.get(), i) +
                     " runs past the end of the file (damaged or cut short)";
            return false;
        }
    }
    return true;
}

// The value of an unsigned integer key, or -1 when it is absent or of another type.
int64_t uint_value(const gguf_context * g, const std::string & key) {
    const int64_t id = gguf_find_key(g, key.c_str());
    if (id < 0) {
        return -1;
    }
    switch (gguf_get_kv_type(g, id)) {
        case GGUF_TYPE_UINT32: return gguf_get_val_u32(g, id);
        case GGUF_TYPE_INT32:  return gguf_get_val_i32(g, id);
        case GGUF_TYPE_UINT64: return (int64_t) (gguf_get_val_u64(g, id) & INT64_MAX);
        default:               return -1;
    }
}

// A float32 key that is present must hold a finite value, at least `min`.
std::string check_float(const gguf_context * g, const std::string & key, float min) {
    const int64_t id = gguf_find_key(g, key.c_str());
    if (id < 0 || gguf_get_kv_type(g, id) != GGUF_TYPE_FLOAT32) {
        return "";
    }
    const float v = gguf_get_val_f32(g, id);
    if (!std::isfinite(v) || v < min) {
        char text[64];
        snprintf(text, sizeof(text), "%g", (double) v);
        return key + " is " + text;
    }
    return "";
}

std::string text_value(const gguf_context * g, const char * key) {
    const int64_t id = gguf_find_key(g, key);
    return id >= 0 && gguf_get_kv_type(g, id) == GGUF_TYPE_STRING ? gguf_get_val_str(g, id) : "";
}

std::string check_vocabulary(const gguf_context * g) {
    const int64_t id = gguf_find_key(g, "tokenizer.ggml.tokens");
    if (id < 0 || gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(g, id) != GGUF_TYPE_STRING) {
        return "";  // the loader has its own messages for a missing list
    }
    const size_t n = gguf_get_arr_n(g, id);
    std::unordered_set<std::string> seen;
    seen.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        if (!seen.insert(gguf_get_arr_str(g, id, i)).second) {
            return "the vocabulary holds token " + std::to_string(i) + " twice";
        }
    }
    // The SentencePiece tokenizer spells a piece it cannot split byte by
    // byte, and llama.cpp ends the process when a byte has no token.
    if (text_value(g, "tokenizer.ggml.model") == "llama") {
        for (int b = 0; b < 256; ++b) {
            char hex[8];
            snprintf(hex, sizeof(hex), "<0x%02X>", b);
            if (seen.count(hex) == 0 && seen.count(std::string(1, (char) b)) == 0) {
                return std::string("the vocabulary has no token for byte ") + hex;
            }
        }
    }
    return "";
}

std::string check_header(const gguf_context * g, const std::string & arch) {
    const int64_t blocks = uint_value(g, arch + ".block_count");
    if (blocks == 0 || blocks > kMaxLayers) {
        return arch + ".block_count " + std::to_string(blocks) + " is outside 1.." + std::to_string(kMaxLayers);
    }
    for (const char * key : { ".attention.layer_norm_rms_epsilon", ".attention.layer_norm_epsilon" }) {
        const std::string bad = check_float(g, arch + key, 0.0f);
        if (!bad.empty()) {
            return bad;
        }
    }
    return "";
}

// Norm weights and biases (the one-dimensional tensors) take part in
// element-wise operations, which exist for no quantised type; the
// quantisers always keep them in a float type.
std::string check_tensor_types(const ggml_context * tensors) {
    for (ggml_tensor * t = ggml_get_first_tensor(tensors); t != nullptr; t = ggml_get_next_tensor(tensors, t)) {
        if (ggml_n_dims(t) == 1 && ggml_is_quantized(t->type)) {
            return std::string("tensor ") + t->name + " is one-dimensional but stored as " + ggml_type_name(t->type);
        }
    }
    return "";
}

// Reads every value of tensor t (any type with a float conversion) and
// reports the first that is not finite.
std::string check_tensor_values(FILE * f, uint64_t offset, const ggml_tensor * t) {
    const ggml_type_traits * traits = ggml_get_type_traits(t->type);
    const int64_t row = t->ne[0];
    if ((t->type != GGML_TYPE_F32 && traits->to_float == nullptr) || ggml_nelements(t) == 0) {
        return "";  // no values (a row may still claim any length)
    }
    const size_t row_bytes = ggml_row_size(t->type, row);
    std::vector<char> raw(row_bytes);
    std::vector<float> values((size_t) row);
    if (seek64(f, offset, SEEK_SET) != 0) {
        return "the file cannot be read";
    }
    const int64_t rows = ggml_nrows(t);
    for (int64_t r = 0; r < rows; ++r) {
        if (fread(raw.data(), 1, row_bytes, f) != row_bytes) {
            return "the file cannot be read";
        }
        const float * v = (const float *) raw.data();
        if (t->type != GGML_TYPE_F32) {
            traits->to_float(raw.data(), values.data(), row);
            v = values.data();
        }
        for (int64_t k = 0; k < row; ++k) {
            if (!std::isfinite(v[k])) {
                return std::string("tensor ") + t->name + " holds a value that is not finite";
            }
        }
    }
    return "";
}

} // namespace

std::string check_model_file(const std::string & path, bool vocab_only) {
    gguf_meta meta;
    std::string reason;
    if (!open_meta(path, meta, reason)) {
        return reason;
    }
    const gguf_context * g = meta.gguf.get();
    std::string bad = check_vocabulary(g);
    if (!bad.empty() || vocab_only) {
        return bad;
    }
    bad = check_header(g, text_value(g, "general.architecture"));
    if (!bad.empty()) {
        return bad;
    }
    return check_tensor_types(meta.tensors.get());
}

std::string check_adapter_file(const std::string & path) {
    gguf_meta meta;
    std::string reason;
    if (!open_meta(path, meta, reason)) {
        return reason;
    }
    const gguf_context * g = meta.gguf.get();
    // llama.cpp's adapter loader reads these without looking at their type
    // (and asserts on a wrong one)
    const struct { const char * key; gguf_type type; const char * name; } typed[] = {
        { "general.type", GGUF_TYPE_STRING, "a string" },
        { "general.architecture", GGUF_TYPE_STRING, "a string" },
        { "adapter.type", GGUF_TYPE_STRING, "a string" },
        { "adapter.lora.alpha", GGUF_TYPE_FLOAT32, "a float32" },
    };
    for (const auto & k : typed) {
        const int64_t id = gguf_find_key(g, k.key);
        if (id >= 0 && gguf_get_kv_type(g, id) != k.type) {
            return std::string(k.key) + " is not " + k.name;
        }
    }
    std::string bad = check_float(g, "adapter.lora.alpha", -INFINITY);
    if (!bad.empty()) {
        return bad;
    }
    file_ptr f(fopen_utf8(path, "rb"));
    if (!f) {
        return "the file cannot be read";
    }
    const uint64_t data = gguf_get_data_offset(g);
    for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
        const ggml_tensor * t = ggml_get_tensor(meta.tensors.get(), gguf_get_tensor_name(g, i));
        if (t == nullptr) {
            continue;
        }
        bad = check_tensor_values(f.get(), data + gguf_get_tensor_offset(g, i), t);
        if (!bad.empty()) {
            return bad;
        }
    }
    return "";
}
