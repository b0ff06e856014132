// The damaged-file generator.

#include "damaged_files.h"

#include "ggml-cpp.h"
#include "gguf.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <vector>

namespace {

// A file read whole (metadata and tensor data) and the copy being made.
struct copy_job {
    gguf_context_ptr in;
    ggml_context_ptr in_data;
    gguf_context_ptr out;
    ggml_context_ptr scratch;  // replaced tensors and their data
    bool only_meta = false;    // write the header alone, as a file cut after it
    std::function<void(std::string &)> edit_bytes;  // applied to the written file

    std::string first_tensor() const { return gguf_get_tensor_name(in.get(), 0); }

    std::string arch() const {
        const int64_t id = gguf_find_key(in.get(), "general.architecture");
        return id >= 0 ? gguf_get_val_str(in.get(), id) : "";
    }
};

using damage_fn = std::function<void(copy_job &, std::vector<ggml_tensor *> &)>;

// Byte-level faults, made on the written file: what the GGUF functions do
// not write. Offsets follow the GGUF layout: magic, version, tensor count,
// key count (24 bytes), then each key as a 64-bit length and its bytes,
// followed by its 32-bit type.
uint64_t u64_at(const std::string & b, size_t at) {
    uint64_t v = 0;
    memcpy(&v, b.data() + at, sizeof(v));
    return v;
}
template <typename T> void put_at(std::string & b, size_t at, T v) {
    memcpy(&b[at], &v, sizeof(v));
}
// Where the tensor info of `name` starts (its number of dimensions).
size_t tensor_info_at(const std::string & b, const std::string & name) {
    std::string pattern(8, '\0');
    put_at<uint64_t>(pattern, 0, name.size());
    pattern += name;
    const size_t at = b.find(pattern);
    if (at == std::string::npos) {
        throw std::runtime_error("no tensor info for " + name);
    }
    return at + pattern.size();
}

damage_fn bytes(std::function<void(std::string &, const copy_job &)> edit) {
    return [edit](copy_job & job, std::vector<ggml_tensor *> &) {
        const copy_job * j = &job;
        job.edit_bytes = [edit, j](std::string & b) { edit(b, *j); };
    };
}

// found by fuzzing: faults the GGUF reader itself met with undefined
// behaviour or an abort (mended in third_party/0010); both file kinds
void add_reader_faults(std::map<std::string, damage_fn> & faults) {
    faults["kv_type_out_of_range"] = bytes([](std::string & b, const copy_job &) {
        put_at<int32_t>(b, 24 + 8 + u64_at(b, 24), 0x7fffffff);
    });
    faults["key_with_nul"] = bytes([](std::string & b, const copy_job &) { b[24 + 8 + 1] = '\0'; });
    faults["tensor_dims_overflow"] = bytes([](std::string & b, const copy_job & job) {
        const size_t at = tensor_info_at(b, job.first_tensor());
        put_at<int64_t>(b, at + 4, (int64_t) 1 << 40);
        put_at<int64_t>(b, at + 12, (int64_t) 1 << 40);
    });
    // a third dimension of 0 after two that overflow together
    faults["tensor_dims_overflow_with_zero"] = bytes([](std::string & b, const copy_job & job) {
        const size_t at = tensor_info_at(b, job.first_tensor());
        const uint32_t n_dims = 3;
        memcpy(&b[at], &n_dims, sizeof(n_dims));
        put_at<int64_t>(b, at + 4, (int64_t) 1 << 40);
        put_at<int64_t>(b, at + 12, (int64_t) 1 << 40);
        b.insert(at + 20, std::string(8, '\0'));
    });
}

ggml_tensor * find(std::vector<ggml_tensor *> & tensors, const std::string & suffix) {
    for (ggml_tensor * & t : tensors) {
        const std::string name = t->name;
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return t;
        }
    }
    throw std::runtime_error("no tensor ending in " + suffix);
}

// The tensor stored in another (quantised) type, values kept.
damage_fn store_as(const std::string & suffix, ggml_type type) {
    return [suffix, type](copy_job & job, std::vector<ggml_tensor *> & tensors) {
        ggml_tensor * & slot = *std::find(tensors.begin(), tensors.end(), find(tensors, suffix));
        ggml_tensor * q = ggml_new_tensor(job.scratch.get(), type, ggml_n_dims(slot), slot->ne);
        ggml_set_name(q, slot->name);
        ggml_quantize_chunk(type, (const float *) slot->data, q->data, 0, ggml_nrows(slot), slot->ne[0], nullptr);
        slot = q;
    };
}

damage_fn set_u32(const std::string & key_suffix, uint32_t value) {
    return [key_suffix, value](copy_job & job, std::vector<ggml_tensor *> &) {
        gguf_set_val_u32(job.out.get(), (job.arch() + key_suffix).c_str(), value);
    };
}

damage_fn set_f32(const std::string & key, float value, bool per_arch) {
    return [key, value, per_arch](copy_job & job, std::vector<ggml_tensor *> &) {
        gguf_set_val_f32(job.out.get(), ((per_arch ? job.arch() : std::string()) + key).c_str(), value);
    };
}

const std::map<std::string, damage_fn> & model_faults() {
    static std::map<std::string, damage_fn> faults = {
        { "block_count_0", set_u32(".block_count", 0) },
        { "block_count_600", set_u32(".block_count", 600) },
        { "rms_eps_nan", set_f32(".attention.layer_norm_rms_epsilon", NAN, true) },
        { "rms_eps_negative", set_f32(".attention.layer_norm_rms_epsilon", -1e-5f, true) },
        { "norm_q8_0", store_as("blk.0.attn_norm.weight", GGML_TYPE_Q8_0) },
        { "norm_q4_0", store_as("output_norm.weight", GGML_TYPE_Q4_0) },
        { "duplicate_token", [](copy_job & job, std::vector<ggml_tensor *> &) {
              const int64_t id = gguf_find_key(job.in.get(), "tokenizer.ggml.tokens");
              std::vector<std::string> texts;
              for (size_t i = 0; i < gguf_get_arr_n(job.in.get(), id); ++i) {
                  texts.push_back(gguf_get_arr_str(job.in.get(), id, i));
              }
              texts[2] = texts[1];
              std::vector<const char *> ptrs;
              for (const std::string & t : texts) ptrs.push_back(t.c_str());
              gguf_set_arr_str(job.out.get(), "tokenizer.ggml.tokens", ptrs.data(), ptrs.size());
          } },
        // found by fuzzing: a byte without a token ends the SentencePiece tokenizer
        { "missing_byte_token", [](copy_job & job, std::vector<ggml_tensor *> &) {
              const int64_t id = gguf_find_key(job.in.get(), "tokenizer.ggml.tokens");
              std::vector<std::string> texts;
              for (size_t i = 0; i < gguf_get_arr_n(job.in.get(), id); ++i) {
                  texts.push_back(gguf_get_arr_str(job.in.get(), id, i));
                  if (texts.back() == "<0x0A>") texts.back() = "<0x0A-gone>";
              }
              std::vector<const char *> ptrs;
              for (const std::string & t : texts) ptrs.push_back(t.c_str());
              gguf_set_arr_str(job.out.get(), "tokenizer.ggml.tokens", ptrs.data(), ptrs.size());
          } },
        { "cut_after_header", [](copy_job & job, std::vector<ggml_tensor *> &) { job.only_meta = true; } },
        // found by fuzzing: llama.cpp's loader refused it but leaked the
        // file's tensor descriptions (mended in third_party/0017)
        { "architecture_not_a_string", [](copy_job & job, std::vector<ggml_tensor *> &) {
              gguf_set_val_u32(job.out.get(), "general.architecture", 7);
          } },
    };
    static bool once = (add_reader_faults(faults), true);
    (void) once;
    return faults;
}

const std::map<std::string, damage_fn> & adapter_faults() {
    static std::map<std::string, damage_fn> faults = {
        { "alpha_nan", set_f32("adapter.lora.alpha", NAN, false) },
        { "alpha_infinite", set_f32("adapter.lora.alpha", INFINITY, false) },
        // found by fuzzing: the loader asserts on an alpha of another type
        { "alpha_not_float", [](copy_job & job, std::vector<ggml_tensor *> &) {
              gguf_set_val_u32(job.out.get(), "adapter.lora.alpha", 16);
          } },
        { "weight_nan", [](copy_job &, std::vector<ggml_tensor *> & tensors) {
              ((float *) find(tensors, ".lora_b")->data)[0] = NAN;
          } },
        // a tensor that claims 2^40 columns (the data is not there)
        { "huge_tensor", [](copy_job & job, std::vector<ggml_tensor *> & tensors) {
              ggml_tensor * & slot = *std::find(tensors.begin(), tensors.end(), find(tensors, ".lora_a"));
              ggml_tensor * huge = ggml_new_tensor_2d(job.scratch.get(), GGML_TYPE_F32, 0, slot->ne[1]);
              huge->ne[0] = (int64_t) 1 << 40;
              huge->nb[1] = huge->nb[0] * (size_t) huge->ne[0];
              huge->nb[2] = huge->nb[3] = huge->nb[1] * (size_t) huge->ne[1];
              ggml_set_name(huge, slot->name);
              slot = huge;
              job.only_meta = true;
          } },
        // found by fuzzing: no rows, but a row of 2^40 values
        { "empty_tensor_with_huge_rows", [](copy_job & job, std::vector<ggml_tensor *> & tensors) {
              ggml_tensor * & slot = *std::find(tensors.begin(), tensors.end(), find(tensors, ".lora_a"));
              ggml_tensor * empty = ggml_new_tensor_2d(job.scratch.get(), GGML_TYPE_F32, 0, 0);
              empty->ne[0] = (int64_t) 1 << 40;
              empty->nb[1] = empty->nb[0] * (size_t) empty->ne[0];
              empty->nb[2] = empty->nb[3] = 0;
              empty->data = slot->data;  // nothing of it is written
              ggml_set_name(empty, slot->name);
              slot = empty;
          } },
    };
    static bool once = (add_reader_faults(faults), true);
    (void) once;
    return faults;
}

std::vector<std::string> names_of(const std::map<std::string, damage_fn> & faults) {
    std::vector<std::string> names;
    for (const auto & f : faults) names.push_back(f.first);
    return names;
}

} // namespace

const std::vector<std::string> & model_damages() {
    static const std::vector<std::string> names = names_of(model_faults());
    return names;
}

const std::vector<std::string> & adapter_damages() {
    static const std::vector<std::string> names = names_of(adapter_faults());
    return names;
}

void write_damaged_copy(const std::string & in, const std::string & out, const std::string & damage) {
    const damage_fn * fault = nullptr;
    for (const auto * table : { &model_faults(), &adapter_faults() }) {
        const auto it = table->find(damage);
        if (it != table->end()) fault = &it->second;
    }
    if (fault == nullptr) {
        throw std::runtime_error("unknown damage " + damage);
    }
    copy_job job;
    ggml_context * data = nullptr;
    gguf_init_params params = { /*no_alloc =*/ false, /*ctx =*/ &data };
    job.in.reset(gguf_init_from_file(in.c_str(), params));
    job.in_data.reset(data);
    if (!job.in || data == nullptr) {
        throw std::runtime_error("cannot read " + in);
    }
    job.out.reset(gguf_init_empty());
    gguf_set_kv(job.out.get(), job.in.get());
    ggml_init_params sp = { 16 * ggml_tensor_overhead() + (1 << 20), nullptr, /*no_alloc =*/ false };
    job.scratch.reset(ggml_init(sp));

    std::vector<ggml_tensor *> tensors;
    for (int64_t i = 0; i < gguf_get_n_tensors(job.in.get()); ++i) {
        tensors.push_back(ggml_get_tensor(data, gguf_get_tensor_name(job.in.get(), i)));
    }
    (*fault)(job, tensors);
    for (ggml_tensor * t : tensors) {
        gguf_add_tensor(job.out.get(), t);
    }
    if (!gguf_write_to_file(job.out.get(), out.c_str(), job.only_meta)) {
        throw std::runtime_error("cannot write " + out);
    }
    if (job.edit_bytes) {
        std::string b;
        {
            FILE * f = fopen(out.c_str(), "rb");
            char buf[1 << 16];
            size_t n;
            while (f != nullptr && (n = fread(buf, 1, sizeof(buf), f)) > 0) b.append(buf, n);
            if (f != nullptr) fclose(f);
        }
        job.edit_bytes(b);
        FILE * f = fopen(out.c_str(), "wb");
        if (f == nullptr || fwrite(b.data(), 1, b.size(), f) != b.size() || fclose(f) != 0) {
            throw std::runtime_error("cannot write " + out);
        }
    }
}
