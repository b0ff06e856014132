// The damaged-file generator.

#include "damaged_files.h"

#include "ggml-cpp.h"
#include "gguf.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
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

    std::string arch() const {
        const int64_t id = gguf_find_key(in.get(), "general.architecture");
        return id >= 0 ? gguf_get_val_str(in.get(), id) : "";
    }
};

using damage_fn = std::function<void(copy_job &, std::vector<ggml_tensor *> &)>;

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
    static const std::map<std::string, damage_fn> faults = {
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
    };
    return faults;
}

const std::map<std::string, damage_fn> & adapter_faults() {
    static const std::map<std::string, damage_fn> faults = {
        { "alpha_nan", set_f32("adapter.lora.alpha", NAN, false) },
        { "alpha_infinite", set_f32("adapter.lora.alpha", INFINITY, false) },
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
    };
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
}
