// The fresh-adapter maker: reads the base model's tensor shapes (no weight
// data), then writes an F32 LoRA adapter with exactly the metadata the
// llama.cpp loader requires.

#include "fresh_adapter.h"
#include "files/platform/file_platform.h"
#include "files/gguf_output.h"

#include "ggml-cpp.h"
#include "gguf.h"

#include <cmath>
#include <cstring>
#include <memory>

namespace {

// SplitMix64: a small seeded generator that gives the same values everywhere.
struct Rng {
    uint64_t state;
    // The state advances by a fixed step and the shifts and multiplications mix a copy of it.
    // Unsigned wraparound is part of the method, and the same seed repeats the same sequence.
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // uniform in [-bound, bound)
    float uniform(float bound) {
        // The top 53 bits divided by 2^53 give u in [0, 1) without rounding, as a double holds 53
        // significant bits. With u = 0.75 and bound 0.125 the result is 0.0625.
        const double u = double(next() >> 11) * (1.0 / 9007199254740992.0);
        return (float) ((2.0 * u - 1.0) * bound);
    }
};

struct pair_shape {
    std::string base;  // "blk.N.<target>.weight"
    int64_t n_in;
    int64_t n_out;
};

// Appends shapes target by target and, within a target, layer by layer. That order fixes both the
// tensor order in the adapter and which random values each matrix gets, so changing it changes the
// output for a given seed. On failure shapes may be partly filled.
bool read_base(const std::string & path, std::string & arch, std::vector<pair_shape> & shapes,
               const std::vector<std::string> & targets, std::string & error) {
    ggml_context * meta = nullptr;
    gguf_init_params params = { /*no_alloc =*/ true, /*ctx =*/ &meta };
    gguf_context_ptr gguf(gguf_init_from_file(path.c_str(), params));
    if (!gguf) {
        error = "cannot read base model: " + path;
        return false;
    }
    // The reader creates this context separately from the gguf one, so it needs an owner of its
    // own.
    ggml_context_ptr meta_owner(meta);
    const int64_t arch_key = gguf_find_key(gguf.get(), "general.architecture");
    if (arch_key < 0 || gguf_get_kv_type(gguf.get(), arch_key) != GGUF_TYPE_STRING) {
        error = "base model has no general.architecture: " + path;
        return false;
    }
    arch = gguf_get_val_str(gguf.get(), arch_key);

    // A block count that is absent or not a UINT32 leaves zero layers, and the first target then
    // fails as not found.
    int64_t n_layer = 0;
    const int64_t blocks = gguf_find_key(gguf.get(), (arch + ".block_count").c_str());
    if (blocks >= 0 && gguf_get_kv_type(gguf.get(), blocks) == GGUF_TYPE_UINT32) {
        n_layer = gguf_get_val_u32(gguf.get(), blocks);
    }
    for (const std::string & target : targets) {
        size_t found = 0;
        for (int64_t il = 0; il < n_layer; ++il) {
            const std::string name = "blk." + std::to_string(il) + "." + target + ".weight";
            const ggml_tensor * t = ggml_get_tensor(meta, name.c_str());
            // A layer may lack the target, as long as at least one other layer has it.
            if (t == nullptr) {
                continue;
            }
            if (ggml_n_dims(t) != 2) {
                error = "base tensor is not a matrix: " + name;
                return false;
            }
            // ggml stores the row length in ne[0], which is the input width of a weight matrix;
            // ne[1] is the output width.
            shapes.push_back({ name, t->ne[0], t->ne[1] });
            ++found;
        }
        if (found == 0) {
            error = "base model has no layer weight for target: " + target;
            return false;
        }
    }
    return true;
}

} // namespace

std::vector<std::string> split_list(const std::string & text) {
    std::vector<std::string> items;
    size_t start = 0;
    // For "a,,b" the empty piece at position 2 is skipped and {"a", "b"} remains. After the last
    // piece start passes text.size(), which ends the loop.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start) {
            items.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return items;
}

bool make_fresh_adapter(const fresh_adapter_options & options, std::string & error) {
    if (options.rank <= 0) {
        error = "rank must be positive";
        return false;
    }
    if (options.targets.empty()) {
        error = "no target tensors given";
        return false;
    }
    // Checked before anything is written, because writing the adapter there would replace the base
    // model.
    if (same_file(options.out_path, options.model_path)) {
        error = "the output is the same file as the base model: " + options.out_path;
        return false;
    }
    std::string arch;
    std::vector<pair_shape> shapes;
    if (!read_base(options.model_path, arch, shapes, options.targets, error)) {
        return false;
    }

    // Two tensors per matrix: 28 layers with 7 targets give 196 shapes and 392 headers. The
    // context has room for the headers only; the values live in data.
    const size_t n_tensors = 2 * shapes.size();
    ggml_init_params ip = { n_tensors * ggml_tensor_overhead(), nullptr, /*no_alloc =*/ true };
    ggml_context_ptr headers(ggml_init(ip));
    gguf_context_ptr out(gguf_init_empty());
    gguf_set_val_str(out.get(), "general.type", "adapter");
    gguf_set_val_str(out.get(), "general.architecture", arch.c_str());
    gguf_set_val_str(out.get(), "adapter.type", "lora");
    gguf_set_val_f32(out.get(), "adapter.lora.alpha", options.alpha);

    Rng rng { options.seed };
    std::vector<std::unique_ptr<float[]>> data;  // lives until the file is written
    for (const pair_shape & s : shapes) {
        const std::string stem = s.base;
        // With n_in 64, rank 8 and n_out 128, a is {64, 8} and b is {8, 128}: a takes the input
        // down to the rank and b brings it up to the output width.
        ggml_tensor * a = ggml_new_tensor_2d(headers.get(), GGML_TYPE_F32, s.n_in, options.rank);
        ggml_tensor * b = ggml_new_tensor_2d(headers.get(), GGML_TYPE_F32, options.rank, s.n_out);
        // The stem keeps its ".weight" ending, which gives names such as
        // "blk.0.attn_q.weight.lora_a".
        ggml_set_name(a, (stem + ".lora_a").c_str());
        ggml_set_name(b, (stem + ".lora_b").c_str());

        // For an input width of 64 the bound is 0.125.
        const float bound = 1.0f / std::sqrt((float) s.n_in);
        data.emplace_back(new float[ggml_nelements(a)]);
        for (int64_t i = 0; i < ggml_nelements(a); ++i) {
            data.back()[i] = rng.uniform(bound);
        }
        // The context allocates no data, so the pointer is set by hand. Growth of the vector moves
        // only the unique_ptrs, so the arrays stay where they are.
        a->data = data.back().get();
        // The trailing () zero-fills the array; without it B would hold indeterminate values and
        // the adapter would not start as a no-op.
        data.emplace_back(new float[ggml_nelements(b)]());
        b->data = data.back().get();

        gguf_add_tensor(out.get(), a);
        gguf_add_tensor(out.get(), b);
    }
    std::string reason;
    if (!write_gguf_file(out.get(), options.out_path, reason)) {
        error = "cannot write adapter: " + options.out_path + ": " + reason;
        return false;
    }
    return true;
}
