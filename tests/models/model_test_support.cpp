/*
 * Runs the model generator through a shell, decodes tokens with llama.cpp while checking the
 * logits, and reads metadata and tensors out of a GGUF file. Each decoding helper builds its own
 * small context on the caller's model, so calls share no decoding state. Within a call,
 * greedy_decode lets the context's memory grow from step to step, while next_tokens clears it
 * before each input. GgufFile opens its file once, in the constructor; a failed load leaves gguf
 * null, which callers test before reading types or metadata.
 */
#include "model_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace {

// llama.cpp is chatty at load time; keep test output to its errors.
[[maybe_unused]] const bool quiet_logs = (quiet_llama_logs(), true);

// Inside single quotes the shell expands nothing, but a quote cannot be escaped there either: it's
// becomes 'it'\''s', which closes, adds an escaped quote and reopens. An empty argument becomes ''
// and so still counts as one.
std::string shell_quote(const std::string & s) {
    std::string q = "'";
    for (char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

llama_context_ptr make_context(const llama_model * model) {
    llama_context_params params = llama_context_default_params();
    params.n_ctx     = 128;
    params.n_batch   = 128;
    params.n_threads = params.n_threads_batch = 2;
    params.no_perf   = true;
    return llama_context_ptr(llama_init_from_model(const_cast<llama_model *>(model), params));
}

// Checks the logits of the last decoded token and returns their argmax.
bool check_logits(llama_context * ctx, int n_vocab, llama_token & best) {
    const float * logits = llama_get_logits_ith(ctx, -1);
    if (!logits) {
        ADD_FAILURE() << "no logits";
        return false;
    }
    // On a tie minmax_element gives the last maximum: logits 1, 5, 5 make best 2.
    const auto [lo, hi] = std::minmax_element(logits, logits + n_vocab);
    // NaN compares false with everything, so the range check below could miss it.
    const bool finite = std::all_of(logits, logits + n_vocab, [](float x) { return std::isfinite(x); });
    EXPECT_TRUE(finite) << "non-finite logits";
    EXPECT_LT(*lo, *hi) << "all logits equal";
    best = llama_token(hi - logits);
    return finite && *lo < *hi;
}

} // namespace

CommandResult run_make_model(const std::vector<std::string> & args) {
    std::string cmd = shell_quote(make_model_tool());
    for (const std::string & a : args) {
        cmd += " " + shell_quote(a);
    }
    cmd += " 2>&1";
    CommandResult result { -1, "" };
    FILE * pipe = popen(cmd.c_str(), "r");
    if (!pipe) {
        return result;
    }
    char buf[4096];
    size_t n;
    // Read to the end before pclose; closing early could kill the tool with SIGPIPE and cut its
    // output.
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
        result.output.append(buf, n);
    }
    const int status = pclose(pipe);
    // This is the shell's status: 127 means it could not find the tool.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::vector<llama_token> tokenize(const llama_model * model, const std::string & text) {
    const llama_vocab * vocab = llama_model_get_vocab(model);
    // One slot a byte plus 8 for special tokens, so the 11 bytes of "Hello world" get 19. A
    // negative count means the buffer was too small and gives an empty result.
    std::vector<llama_token> tokens(text.size() + 8);
    const int n = llama_tokenize(vocab, text.c_str(), (int32_t) text.size(), tokens.data(), (int32_t) tokens.size(),
                                 /*add_special =*/ true, /*parse_special =*/ false);
    tokens.resize(n < 0 ? 0 : (size_t) n);
    return tokens;
}

bool greedy_decode(const llama_model * model, const std::vector<llama_token> & prompt, int n_steps,
                   std::vector<llama_token> & generated) {
    llama_context_ptr ctx = make_context(model);
    if (!ctx) {
        ADD_FAILURE() << "cannot create a context";
        return false;
    }
    const int n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(model));
    std::vector<llama_token> next = prompt;
    for (int step = 0; step < n_steps; ++step) {
        // The prompt goes in whole, then one token a step, since the context remembers the rest. A
        // prompt of 5 and 4 steps decode 5, 1, 1 and 1 tokens.
        if (llama_decode(ctx.get(), llama_batch_get_one(next.data(), (int32_t) next.size())) != 0) {
            ADD_FAILURE() << "llama_decode failed at step " << step;
            return false;
        }
        llama_token best = 0;
        if (!check_logits(ctx.get(), n_vocab, best)) {
            return false;
        }
        generated.push_back(best);
        next = { best };
    }
    return true;
}

std::vector<llama_token> next_tokens(const llama_model * model, const std::vector<llama_token> & inputs) {
    llama_context_ptr ctx = make_context(model);
    if (!ctx) {
        ADD_FAILURE() << "cannot create a context";
        return {};
    }
    const int n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(model));
    std::vector<llama_token> out;
    for (llama_token t : inputs) {
        // Without this each token would continue the previous ones and its prediction would depend
        // on them.
        llama_memory_clear(llama_get_memory(ctx.get()), true);
        // A failed decode leaves -1 in its place, so results stay aligned with inputs.
        llama_token best = -1;
        if (llama_decode(ctx.get(), llama_batch_get_one(&t, 1)) == 0) {
            check_logits(ctx.get(), n_vocab, best);
        }
        out.push_back(best);
    }
    return out;
}

GgufFile::GgufFile(const std::string & path) {
    ggml_context * ctx = nullptr;
    gguf_init_params params = { /*no_alloc =*/ false, &ctx };
    gguf.reset(gguf_init_from_file(path.c_str(), params));
    data.reset(ctx);
}

bool GgufFile::has_tensor(const std::string & name) const {
    return gguf && gguf_find_tensor(gguf.get(), name.c_str()) >= 0;
}

// The name must exist: a missing one would pass -1 on as the index. Ask has_tensor first.
ggml_type GgufFile::tensor_type(const std::string & name) const {
    return gguf_get_tensor_type(gguf.get(), gguf_find_tensor(gguf.get(), name.c_str()));
}

std::vector<char> GgufFile::tensor_bytes(const std::string & name) const {
    const ggml_tensor * t = ggml_get_tensor(data.get(), name.c_str());
    if (!t) {
        return {};
    }
    const char * p = (const char *) t->data;
    return std::vector<char>(p, p + ggml_nbytes(t));
}

// The type is checked first because the gguf getters abort on a mismatch; a key of another type
// therefore reads as missing.
std::string GgufFile::str(const std::string & key) const {
    const int64_t id = gguf_find_key(gguf.get(), key.c_str());
    return id >= 0 && gguf_get_kv_type(gguf.get(), id) == GGUF_TYPE_STRING ? gguf_get_val_str(gguf.get(), id) : "";
}

uint32_t GgufFile::u32(const std::string & key) const {
    const int64_t id = gguf_find_key(gguf.get(), key.c_str());
    return id >= 0 && gguf_get_kv_type(gguf.get(), id) == GGUF_TYPE_UINT32 ? gguf_get_val_u32(gguf.get(), id) : 0;
}

