#pragma once
// Which bytes of a model file a stage's window reads: the file ranges of the
// tensors its layers, and at the ends its embedding or output, are made of.

#include <cstdint>
#include <string>
#include <vector>

// One tensor's data as it lies in the file.
struct tensor_extent {
    std::string name;
    uint64_t    offset = 0; // from the file's start
    uint64_t    size   = 0;
};

// [begin, end) in bytes from the file's start.
struct byte_range {
    uint64_t begin = 0;
    uint64_t end   = 0;
};

// The tensors of a GGUF file; false with the reason when it cannot be read.
bool read_tensor_extents(const std::string & path, std::vector<tensor_extent> & out, std::string & error);

// Whether the window [layer_from, layer_to) of an n_layer model reads the
// tensor: its own blocks "blk.N.*"; the head (layer_from 0) the token
// embedding; the tail (layer_to == n_layer) the output norm and output, or
// the token embedding when the model has no output matrix (tied to it).
// Tensors of no block and no end (rope frequency tables) serve every layer.
bool window_reads_tensor(const std::string & name, int32_t layer_from, int32_t layer_to, int32_t n_layer,
                         bool output_tied);

// The ranges of the window's tensors, widened to whole pages (page_size a
// power of two), sorted and merged where they touch or overlap.
std::vector<byte_range> window_byte_ranges(const std::vector<tensor_extent> & tensors, int32_t layer_from,
                                           int32_t layer_to, int32_t n_layer, uint64_t page_size);

// The bytes the ranges span.
uint64_t total_bytes(const std::vector<byte_range> & ranges);

// "<n> KiB" (rounded up), the unit of ulimit -l.
std::string kib_text(uint64_t bytes);
