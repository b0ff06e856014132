// The file ranges of a window's tensors.

#include "stage/weight_ranges.h"

#include "gguf.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace {

struct gguf_closer {
    void operator()(gguf_context * g) const { gguf_free(g); }
};

bool starts_with(const std::string & text, const char * prefix) {
    return text.rfind(prefix, 0) == 0;
}

// The layer of "blk.N.<rest>", or -1 for a name of no block.
long block_of(const std::string & name) {
    if (!starts_with(name, "blk.")) {
        return -1;
    }
    char * end = nullptr;
    // For "blk.12.x" strtol stops at the second dot and gives 12; "blk.x" consumes no digits,
    // leaving end at the start, so the result is -1.
    const long n = std::strtol(name.c_str() + 4, &end, 10);
    return end != name.c_str() + 4 && *end == '.' && n >= 0 ? n : -1;
}

} // namespace

bool read_tensor_extents(const std::string & path, std::vector<tensor_extent> & out, std::string & error) {
    // With no_alloc set and no ggml context requested, only the file's metadata is read, not the
    // tensor data.
    gguf_init_params params = { /*no_alloc =*/ true, /*ctx =*/ nullptr };
    std::unique_ptr<gguf_context, gguf_closer> g(gguf_init_from_file(path.c_str(), params));
    if (!g) {
        error = "cannot read the tensors of " + path;
        return false;
    }
    const uint64_t data = gguf_get_data_offset(g.get());
    const int64_t  n    = gguf_get_n_tensors(g.get());
    // Cleared only after the file has opened, so a failed read leaves the caller's list as it was.
    out.clear();
    out.reserve((size_t) n);
    for (int64_t i = 0; i < n; ++i) {
        // GGUF stores tensor offsets relative to its data section; adding the section's start
        // makes them file offsets.
        out.push_back({gguf_get_tensor_name(g.get(), i), data + gguf_get_tensor_offset(g.get(), i),
                       (uint64_t) gguf_get_tensor_size(g.get(), i)});
    }
    return true;
}

bool window_reads_tensor(const std::string & name, int32_t layer_from, int32_t layer_to, int32_t n_layer,
                         bool output_tied) {
    const bool head = layer_from == 0;
    const bool tail = layer_to == n_layer;
    if (starts_with(name, "blk.")) {
        const long layer = block_of(name);
        // A malformed block name gives -1, which no window starting at layer 0 or later contains.
        return layer >= layer_from && layer < layer_to;
    }
    if (starts_with(name, "token_embd.")) {
        return head || (tail && output_tied);
    }
    if (starts_with(name, "output_norm.") || starts_with(name, "output.")) {
        return tail;
    }
    return true;
}

std::vector<byte_range> window_byte_ranges(const std::vector<tensor_extent> & tensors, int32_t layer_from,
                                           int32_t layer_to, int32_t n_layer, uint64_t page_size) {
    // Tying is inferred from a missing "output.weight", so the list must hold the whole model's
    // tensors, not just the window's.
    const bool output_tied = std::none_of(tensors.begin(), tensors.end(),
                                          [](const tensor_extent & t) { return t.name == "output.weight"; });
    std::vector<byte_range> ranges;
    for (const tensor_extent & t : tensors) {
        if (t.size == 0 || !window_reads_tensor(t.name, layer_from, layer_to, n_layer, output_tied)) {
            continue;
        }
        // With 4096-byte pages, offset 5000 and size 4000 give [4096, 12288): begin rounds down,
        // end rounds up from 9000.
        const uint64_t begin = t.offset & ~(page_size - 1);
        const uint64_t end   = (t.offset + t.size + page_size - 1) & ~(page_size - 1);
        ranges.push_back({begin, end});
    }
    // The merge below compares each range with the last merged one only, which needs ascending
    // begins.
    std::sort(ranges.begin(), ranges.end(), [](const byte_range & a, const byte_range & b) { return a.begin < b.begin; });
    std::vector<byte_range> merged;
    for (const byte_range & r : ranges) {
        if (!merged.empty() && r.begin <= merged.back().end) {
            // The max matters when a range lies inside the previous one: its smaller end must not
            // shorten the result.
            merged.back().end = std::max(merged.back().end, r.end);
        } else {
            merged.push_back(r);
        }
    }
    return merged;
}

uint64_t total_bytes(const std::vector<byte_range> & ranges) {
    uint64_t sum = 0;
    for (const byte_range & r : ranges) {
        // Overlapping ranges would count shared pages twice; window_byte_ranges returns them
        // already merged.
        sum += r.end - r.begin;
    }
    return sum;
}

std::string kib_text(uint64_t bytes) {
    // 1025 bytes give "2 KiB", and 0 stays "0 KiB".
    return std::to_string((bytes + 1023) / 1024) + " KiB";
}
