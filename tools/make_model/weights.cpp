/*
 * Produces the tensors of a model as encoded bytes ready for the GGUF writer. make_weights decides
 * names and shapes from the options and the arch, and hands each tensor to a WeightBuilder. The
 * builder draws float values with random_values, converts them with encode and keeps the results
 * in the order they were added. One table maps the --type text to both the ggml type of the
 * matrices and the file type in the metadata, so the two agree.
 */
#include "weights.h"

#include "random.h"

#include <cmath>
#include <cstring>

namespace {

// How a tensor is initialised. Norm weights are 1 as in a fresh model;
// matrices get std 1/sqrt(fan_in) so activations keep their scale through
// the blocks and the logits vary across the vocabulary.
enum class Init { ones, embedding, matrix, bias };

struct TypeRow {
    const char * name;
    ggml_type    type;
    uint32_t     file_type;  // LLAMA_FTYPE_ALL_F32, _MOSTLY_F16, _MOSTLY_Q4_0
};

// The f32 row has to stay first: type_row falls back to it for a name it does not find.
const TypeRow k_types[] = {
    { "f32",  GGML_TYPE_F32,  0 },
    { "f16",  GGML_TYPE_F16,  1 },
    { "q4_0", GGML_TYPE_Q4_0, 2 },
};

const TypeRow & type_row(const std::string & type) {
    for (const TypeRow & row : k_types) {
        if (type == row.name) {
            return row;
        }
    }
    return k_types[0];  // options were checked before
}

// fan_in is used only for Init::matrix; ones are returned before a generator is set up.
std::vector<float> random_values(uint64_t seed, const std::string & name, int64_t n, Init init, int64_t fan_in) {
    std::vector<float> v((size_t) n);
    if (init == Init::ones) {
        std::fill(v.begin(), v.end(), 1.0f);
        return v;
    }
    // A matrix with 64 inputs gets 1 / sqrt(64) = 0.125.
    const double stddev = init == Init::embedding ? 1.0
                        : init == Init::bias      ? 0.1
                        : 1.0 / std::sqrt((double) fan_in);
    SplitMix64 rng(tensor_seed(seed, name));
    for (float & x : v) {
        x = (float) (rng.normalish() * stddev);
    }
    return v;
}

// v holds ne1 rows of ne0 values one after another, and for q4_0 ne0 must be a multiple of 32. A
// q4_0 row of 64 values takes two blocks of 18 bytes, 36 in all, against 256 bytes as f32.
std::vector<uint8_t> encode(const std::vector<float> & v, ggml_type type, int64_t ne0, int64_t ne1) {
    std::vector<uint8_t> out(ggml_row_size(type, ne0) * (size_t) ne1);
    switch (type) {
        case GGML_TYPE_F32:
            std::memcpy(out.data(), v.data(), out.size());
            break;
        case GGML_TYPE_F16:
            ggml_fp32_to_fp16_row(v.data(), (ggml_fp16_t *) out.data(), (int64_t) v.size());
            break;
        default:
            // ggml takes the number of rows before the row length, the reverse of the order in
            // this function. The last argument means no importance matrix.
            ggml_quantize_chunk(type, v.data(), out.data(), 0, ne1, ne0, nullptr);
            break;
    }
    return out;
}

// Vectors stay f32 whatever matrix type was chosen; only matrices follow matrix_type_.
class WeightBuilder {
public:
    WeightBuilder(uint64_t seed, ggml_type matrix_type) : seed_(seed), matrix_type_(matrix_type) {}

    void vector(const std::string & name, int64_t n, Init init) {
        add(name, GGML_TYPE_F32, 1, n, 1, init);
    }

    // ne0 inputs, ne1 outputs
    void matrix(const std::string & name, int64_t ne0, int64_t ne1, Init init = Init::matrix) {
        add(name, matrix_type_, 2, ne0, ne1, init);
    }

    // Moves the list out, so it is called once, after the last tensor.
    std::vector<TensorData> take() { return std::move(tensors_); }

private:
    void add(const std::string & name, ggml_type type, int n_dims, int64_t ne0, int64_t ne1, Init init) {
        // ne0 is passed as the fan-in too, because a row holds one weight per input.
        const std::vector<float> values = random_values(seed_, name, ne0 * ne1, init, ne0);
        tensors_.push_back({ name, type, n_dims, { ne0, ne1 }, encode(values, type, ne0, ne1) });
    }

    uint64_t                seed_;
    ggml_type               matrix_type_;
    std::vector<TensorData> tensors_;
};

} // namespace

ggml_type matrix_type(const std::string & type) { return type_row(type).type; }

uint32_t file_type_of(const std::string & type) { return type_row(type).file_type; }

// Needs resolved options: a head_dim, n_head_kv or n_ff of 0 would give tensors without values.
std::vector<TensorData> make_weights(const ModelOptions & opt, const ArchInfo & arch, int64_t n_vocab) {
    const int64_t n_embd   = opt.n_embd;
    const int64_t head_dim = opt.head_dim;
    // The query width may differ from n_embd. With 4 heads, 2 key/value heads and a head size of
    // 16, n_q is 64 and n_kv is 32.
    const int64_t n_q      = head_dim * opt.n_head;
    const int64_t n_kv     = head_dim * opt.n_head_kv;
    const int64_t n_ff     = opt.n_ff;

    WeightBuilder b(opt.seed, matrix_type(opt.type));
    b.matrix("token_embd.weight", n_embd, n_vocab, Init::embedding);
    b.vector("output_norm.weight", n_embd, Init::ones);
    // a head of its own rather than tied to the embedding
    b.matrix("output.weight", n_embd, n_vocab);

    for (int il = 0; il < opt.n_layer; ++il) {
        const std::string p = "blk." + std::to_string(il) + ".";
        b.vector(p + "attn_norm.weight", n_embd, Init::ones);
        b.matrix(p + "attn_q.weight", n_embd, n_q);
        b.matrix(p + "attn_k.weight", n_embd, n_kv);
        b.matrix(p + "attn_v.weight", n_embd, n_kv);
        if (arch.qkv_bias) {
            b.vector(p + "attn_q.bias", n_q, Init::bias);
            b.vector(p + "attn_k.bias", n_kv, Init::bias);
            b.vector(p + "attn_v.bias", n_kv, Init::bias);
        }
        if (arch.qk_norm) {
            // The q/k norms work on one head at a time, so their length is head_dim and not n_q.
            b.vector(p + "attn_q_norm.weight", head_dim, Init::ones);
            b.vector(p + "attn_k_norm.weight", head_dim, Init::ones);
        }
        // Maps back from the joined heads to the model width, so the row length is n_q here, as it
        // is n_ff in ffn_down.
        b.matrix(p + "attn_output.weight", n_q, n_embd);
        b.vector(p + "ffn_norm.weight", n_embd, Init::ones);
        b.matrix(p + "ffn_gate.weight", n_embd, n_ff);
        b.matrix(p + "ffn_up.weight", n_embd, n_ff);
        b.matrix(p + "ffn_down.weight", n_ff, n_embd);
    }
    return b.take();
}
