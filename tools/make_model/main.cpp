// qor-make-model: writes a small model with deterministic random weights,
// for tests that need a real GGUF model without downloading one.

#include "arch.h"
#include "backend_log.h"
#include "cli.h"
#include "model_file.h"
#include "make_model_options.h"
#include "weights.h"

#include "ggml.h"
#include "files/utf8_path.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#ifndef QOR_LLAMA_VOCAB_DIR
#define QOR_LLAMA_VOCAB_DIR ""
#endif

namespace {

std::string read_text_file(const std::string & path) {
    std::ifstream in(utf8_path(path), std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read template file '" + path + "'");
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// run calls this only when no --vocab was given; the directory is fixed at build time.
std::string default_vocab_path(const ArchInfo & arch) {
    const std::string dir = QOR_LLAMA_VOCAB_DIR;
    if (dir.empty()) {
        throw std::runtime_error("no default vocabulary was built in; pass --vocab");
    }
    return dir + "/" + arch.vocab_file;
}

void run(const ModelOptions & opt) {
    // Dereferenced without a test because parse_make_model_options has already refused names that
    // find_arch does not know.
    const ArchInfo & arch = *find_arch(opt.arch);
    const gguf_context_ptr vocab = load_vocab(opt.vocab_path.empty() ? default_vocab_path(arch) : opt.vocab_path);

    // Null means that no template was asked for, while a pointer to an empty string is a template
    // that was given but empty. Hence the flag in the second branch instead of a test of the text.
    std::unique_ptr<std::string> chat_template;
    if (!opt.template_path.empty()) {
        chat_template = std::make_unique<std::string>(read_text_file(opt.template_path));
    } else if (opt.has_template_text) {
        chat_template = std::make_unique<std::string>(opt.template_text);
    }

    // The weights are sized by the same vocabulary that is handed to the writer, so the two agree.
    const int64_t n_vocab = vocab_size(vocab.get());
    const std::vector<TensorData> tensors = make_weights(opt, arch, n_vocab);
    // vocab and chat_template go in as raw pointers; their owners live until run returns, past the
    // end of the write.
    write_model_file({ opt, arch, vocab.get(), chat_template.get(), tensors });
    std::printf("wrote %s: %s, %d layers, width %d, %d heads (%d key/value), feed-forward %d, %s weights, "
                "vocabulary %lld, %zu tensors%s\n",
                opt.out_path.c_str(), opt.arch.c_str(), opt.n_layer, opt.n_embd, opt.n_head, opt.n_head_kv, opt.n_ff,
                opt.type.c_str(), (long long) n_vocab, tensors.size(), chat_template ? ", chat template" : "");
}

} // namespace

int main(int argc, char ** argv) {
    const utf8_arguments utf8_args(argc, argv);
    return cli::run("qor-make-model", kMakeModelUsage, [&] {
        ModelOptions opt;
        // Outside the inner try, so that a bad option reaches cli::run as a UsageError and gives
        // status 2.
        if (!parse_make_model_options(argc, argv, &opt)) {
            return cli::help(kMakeModelUsage);
        }
        // ggml's own texts (why a vocabulary file did not read) follow our message
        BackendLog log(opt.verbose);
        // The lambda captures nothing, as a C callback requires; the log reaches it through ud.
        ggml_log_set([](ggml_log_level level, const char * text, void * ud) {
            static_cast<BackendLog *>(ud)->take((int32_t) level, text);
        }, &log);
        int rc = 0;
        try {
            run(opt);
        } catch (const std::runtime_error & e) {
            rc = log.failure("qor-make-model", e.what());
        }
        // Gives ggml its default log back while log still exists, since ggml holds a pointer to
        // it.
        ggml_log_set(nullptr, nullptr);
        return rc;
    });
}
