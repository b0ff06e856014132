// Shard preparation: texts file -> tokenised examples -> seeded shuffled
// training rows and in-order evaluation rows -> shard file.

#include "trainer/shard.h"
#include "trainer/texts_jsonl.h"
#include "trainer/vocab_load.h"
#include "common/error_text.h"
#include "common/llama_handles.h"
#include "files/platform/file_platform.h"
#include "files/output_stream.h"
#include "qor_trainer.h"

#include "llama.h"
#include "files/utf8_path.h"

#include <fstream>
#include <new>
#include <stdexcept>
#include <ostream>
#include <numeric>
#include <string>
#include <vector>

static constexpr size_t kMaxExampleTokens = 64;

// The training rows of one shard may take at most this much memory: far
// larger products of steps and batch_size would exhaust memory and end the
// host process instead of failing. A row costs its tokens plus the row's own
// bookkeeping (counted as 64 bytes).
static constexpr uint64_t kMaxTrainBytes = 1ull << 30;
static constexpr uint64_t kRowOverhead   = 64;

static const char kTooLarge[] = "steps x batch_size is too large: the training rows would not fit in memory";

static uint64_t splitmix64_next(uint64_t & state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Fisher-Yates over 0..n-1, driven by SplitMix64 seeded with `seed`.
static std::vector<uint64_t> shuffled_order(size_t n, uint32_t seed) {
    std::vector<uint64_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    uint64_t state = seed;
    for (size_t j = n > 1 ? n - 1 : 0; j >= 1; --j) {
        const uint64_t k = splitmix64_next(state) % (uint64_t) (j + 1);
        std::swap(order[j], order[(size_t) k]);
    }
    return order;
}

// The texts of the file, in order, empty ones left out. A text of more than
// `max_bytes` bytes cannot fit the token cap: it is counted in `too_long`
// and not kept. `found` counts every non-empty text.
static bool read_texts(const char * path, size_t max_bytes, std::vector<std::string> & texts, uint64_t & too_long,
                       uint64_t & found, std::string & error) {
    std::ifstream in(utf8_path(path));
    if (!in) {
        error = std::string("cannot open texts file: ") + path;
        return false;
    }
    std::string line;
    std::string text;
    while (std::getline(in, line)) {
        if (is_blank_line(line)) {
            continue;
        }
        const text_line got = decode_text_line(line, text, max_bytes);
        if (got == text_line::malformed) {
            error = "texts file has a line without a \"text\" string";
            return false;
        }
        if (got == text_line::too_long) {
            ++too_long;
            ++found;
        } else if (!text.empty()) {
            texts.push_back(text);
            ++found;
        }
    }
    if (found == 0) {
        error = "texts file has no examples";
        return false;
    }
    return true;
}

// Without a padding token of its own, a vocabulary pads with its
// end-of-sequence token: -1 is no label the trainer can use.
static int32_t choose_pad_token(const llama_vocab * vocab) {
    const llama_token pad = llama_vocab_pad(vocab);
    return pad != LLAMA_TOKEN_NULL ? pad : llama_vocab_eos(vocab);
}

static bool tokenize_texts(const llama_vocab * vocab, const std::vector<std::string> & texts,
                           std::vector<token_row> & examples, uint64_t & skipped_long, std::string & error) {
    token_row tokens;
    for (const std::string & text : texts) {
        tokens.resize(text.size() + 16);
        int32_t n = llama_tokenize(vocab, text.data(), (int32_t) text.size(), tokens.data(), (int32_t) tokens.size(),
                                   /*add_special =*/ false, /*parse_special =*/ false);
        if (n < 0) {
            tokens.resize((size_t) -(int64_t) n);
            n = llama_tokenize(vocab, text.data(), (int32_t) text.size(), tokens.data(), (int32_t) tokens.size(),
                               false, false);
            if (n < 0) {
                error = "tokenization failed";
                return false;
            }
        }
        if ((size_t) n > kMaxExampleTokens) {
            ++skipped_long;
        } else if (n > 0) {
            examples.emplace_back(tokens.begin(), tokens.begin() + n);
        }
    }
    if (examples.empty()) {
        error = "no examples survived tokenization / length cap";
        return false;
    }
    return true;
}

static token_row padded(const token_row & example, int32_t seq_len, int32_t pad_token) {
    token_row row(example);
    row.resize((size_t) seq_len, pad_token);
    return row;
}

static bool build_rows(const std::vector<token_row> & examples, uint32_t seed, uint64_t n_train, shard_data & shard,
                       std::string & error) {
    const uint64_t row_bytes = (uint64_t) shard.seq_len * sizeof(int32_t) + kRowOverhead;
    if (n_train > kMaxTrainBytes / row_bytes) {
        error = kTooLarge;
        return false;
    }
    try {
        const std::vector<uint64_t> order = shuffled_order(examples.size(), seed);
        shard.train.reserve((size_t) n_train);
        shard.train_real_len.reserve((size_t) n_train);
        for (uint64_t r = 0; r < n_train; ++r) {
            const token_row & ex = examples[(size_t) order[(size_t) (r % examples.size())]];
            shard.train.push_back(padded(ex, shard.seq_len, shard.pad_token));
            shard.train_real_len.push_back((int32_t) ex.size());
        }
        for (const token_row & ex : examples) {
            shard.eval.push_back(padded(ex, shard.seq_len, shard.pad_token));
            shard.eval_real_len.push_back((int32_t) ex.size());
        }
    } catch (const std::bad_alloc &) {
        shard = shard_data();
        error = kTooLarge;
        return false;
    }
    return true;
}

static int32_t prepare_shard(const char * base_model_path, const char * texts_path, const char * out_shard_path,
                             uint32_t seed, int32_t steps, int32_t batch_size, char * err, size_t err_size) {
    if (base_model_path == nullptr || texts_path == nullptr || out_shard_path == nullptr) {
        return fail(err, err_size, "missing base_model_path / texts_path / out_shard_path");
    }
    if (steps <= 0 || batch_size <= 0) {
        return fail(err, err_size, "steps and batch_size must be positive");
    }
    if (same_file(out_shard_path, texts_path) || same_file(out_shard_path, base_model_path)) {
        return fail2(err, err_size, "out_shard_path is the same file as an input: ", out_shard_path);
    }

    // The vocabulary is loaded first, for the length bound of the texts; a
    // failure to load it is reported after the texts file's own failures.
    std::string bad_vocab;
    const llama_model_ptr vocab_model(load_vocab(base_model_path, bad_vocab));
    const llama_vocab * vocab = vocab_model ? llama_model_get_vocab(vocab_model.get()) : nullptr;

    std::string error;
    std::vector<std::string> texts;
    uint64_t skipped_long = 0;
    uint64_t found = 0;
    if (!read_texts(texts_path, vocab ? max_text_bytes(vocab, kMaxExampleTokens) : 0, texts, skipped_long, found, error)) {
        return fail(err, err_size, error.c_str());
    }
    if (vocab == nullptr) {
        return fail(err, err_size, (std::string("failed to load base model vocab: ") + base_model_path +
                                    (bad_vocab.empty() ? "" : ": " + bad_vocab)).c_str());
    }
    shard_data shard;
    shard.pad_token = choose_pad_token(vocab);
    if (shard.pad_token == LLAMA_TOKEN_NULL) {
        return fail(err, err_size, "base model vocab has no padding or end-of-sequence token");
    }
    std::vector<token_row> examples;
    if (!tokenize_texts(vocab, texts, examples, skipped_long, error)) {
        return fail(err, err_size, error.c_str());
    }
    for (const token_row & ex : examples) {
        shard.seq_len = ex.size() > (size_t) shard.seq_len ? (int32_t) ex.size() : shard.seq_len;
    }
    if (!build_rows(examples, seed, (uint64_t) steps * (uint64_t) batch_size, shard, error)) {
        return fail(err, err_size, error.c_str());
    }

    // Written beside the target and moved over it when complete: a failure
    // or a crash leaves an earlier shard as it was.
    atomic_output file(out_shard_path);
    if (!file.open()) {
        return fail(err, err_size, (std::string("cannot write shard file: ") + out_shard_path + ": " + file.reason()).c_str());
    }
    shard_meta meta;
    meta.seed         = seed;
    meta.steps        = steps;
    meta.batch_size   = batch_size;
    meta.examples     = examples.size();
    meta.skipped_long = skipped_long;
    {
        output_streambuf buf(file);
        std::ostream out(&buf);
        write_shard(out, shard, meta);
        out.flush();
        if (!out) {
            return fail(err, err_size, ("failed while writing the shard file: " + file.reason()).c_str());
        }
    }
    if (!file.commit()) {
        return fail(err, err_size, ("failed while writing the shard file: " + file.reason()).c_str());
    }
    return 0;
}

// No exception leaves the library: texts that do not fit the memory (they
// are read whole, to be shuffled) become the call's failure.
extern "C" int32_t qor_prepare_shard(const char * base_model_path, const char * texts_path,
                                     const char * out_shard_path, uint32_t seed, int32_t steps,
                                     int32_t batch_size, char * err, size_t err_size) {
    return without_exceptions<int32_t>(-1, "out of memory while preparing the shard", "shard preparation failed: ",
                                       err, err_size, [&] {
        return prepare_shard(base_model_path, texts_path, out_shard_path, seed, steps, batch_size, err, err_size);
    });
}
