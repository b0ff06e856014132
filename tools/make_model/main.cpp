// qor-make-model: writes a small model with deterministic random weights,
// for tests that need a real GGUF model without downloading one.

#include "arch.h"
#include "model_file.h"
#include "options.h"
#include "weights.h"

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
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read template file '" + path + "'");
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string default_vocab_path(const ArchInfo & arch) {
    const std::string dir = QOR_LLAMA_VOCAB_DIR;
    if (dir.empty()) {
        throw std::runtime_error("no default vocabulary was built in; pass --vocab");
    }
    return dir + "/" + arch.vocab_file;
}

void run(const ModelOptions & opt) {
    const ArchInfo & arch = *find_arch(opt.arch);
    const gguf_context_ptr vocab = load_vocab(opt.vocab_path.empty() ? default_vocab_path(arch) : opt.vocab_path);

    std::unique_ptr<std::string> chat_template;
    if (!opt.template_path.empty()) {
        chat_template = std::make_unique<std::string>(read_text_file(opt.template_path));
    } else if (opt.has_template_text) {
        chat_template = std::make_unique<std::string>(opt.template_text);
    }

    const std::vector<TensorData> tensors = make_weights(opt, arch, vocab_size(vocab.get()));
    write_model_file({ opt, arch, vocab.get(), chat_template.get(), tensors });
}

} // namespace

int main(int argc, char ** argv) {
    try {
        const ModelOptions opt = parse_options(argc, argv);
        if (opt.help) {
            std::fputs(usage_text(), stdout);
            return 0;
        }
        run(opt);
        return 0;
    } catch (const std::exception & e) {
        std::fprintf(stderr, "qor-make-model: error: %s\n", e.what());
        return 1;
    }
}
