/*
 * Binds each command-line flag to the ChatOptions field it fills, then parses the arguments in one
 * pass, so a flag that is absent leaves the default from the header in place. The --template value
 * is resolved during that pass, from a file if one opens. Usage errors leave as cli::UsageError,
 * while a request for help is an ordinary false result.
 */
#include "chat_options.h"

#include "cli.h"
#include "files/utf8_path.h"

#include <cstdint>
#include <fstream>
#include <iterator>

const char * const kChatUsage =
    "usage: qor-chat --model M.gguf [--adapter A.gguf] [--ctx N] [--threads N] [--gpu-layers N]\n"
    "                [--temp F] [--top-k N] [--top-p F] [--min-p F] [--repeat-penalty F]\n"
    "                [--tool-manual FILE] [--template NAME|FILE] [--max-tokens N] [--verbose] [--help]\n"
    "\n"
    "--template gives a model that carries no chat template one: a name llama.cpp knows\n"
    "(chatml, llama2, llama3, phi3, gemma, mistral-v7, zephyr, ...) or a file holding a\n"
    "template text it recognises. --max-tokens N ends a reply after N tokens.\n"
    "\n"
    "Holds a conversation with a local model. Each line is a message; commands:\n"
    "  /reset           start the conversation afresh\n"
    "  /adapter PATH    apply a LoRA adapter (starts afresh); /adapter alone removes it\n"
    "  /quit            leave (end of input does the same)\n"
    "Ctrl-C stops the reply being written. When standard input is not a terminal,\n"
    "the whole conversation is read from it line by line.\n";

// --template NAME|FILE: the file's text when a file of that name exists.
static std::string template_text(const std::string & v) {
    // A value that cannot be opened is taken as a template name: "chatml" passes through unchanged
    // unless a file called chatml exists, which then wins. A mistyped path is passed on as a name
    // too.
    std::ifstream in(utf8_path(v), std::ios::binary);
    if (!in) {
        return v;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An empty string stands for the model's own template, so an empty file would silently count
    // as no --template at all.
    if (text.empty()) {
        throw cli::UsageError("--template file is empty: " + v);
    }
    return text;
}

bool parse_chat_options(int argc, char ** argv, ChatOptions * out) {
    ChatOptions & o = *out;
    cli::Options opts;
    // The full int32 range leaves the meaning of those integers to the library; --max-tokens alone
    // starts at 1, because 0 in its field already means no limit was given.
    opts.text("--model", &o.model_path)
        .text("--adapter", &o.adapter_path)
        .text("--tool-manual", &o.tool_manual_path)
        .integer("--ctx", &o.n_ctx, INT32_MIN, INT32_MAX)
        .integer("--threads", &o.n_threads, INT32_MIN, INT32_MAX)
        .integer("--gpu-layers", &o.n_gpu_layers, INT32_MIN, INT32_MAX)
        .number("--temp", &o.sampling.temp)
        .integer("--top-k", &o.sampling.top_k, INT32_MIN, INT32_MAX)
        .number("--top-p", &o.sampling.top_p)
        .number("--min-p", &o.sampling.min_p)
        .number("--repeat-penalty", &o.sampling.penalty_repeat)
        .value("--template", [&o](const std::string & v) { o.chat_template = template_text(v); })
        .count("--max-tokens", &o.max_tokens, 1, INT32_MAX)
        .toggle("--verbose", &o.verbose);
    // Help returns before the check for --model, so --help works on its own.
    if (!opts.parse(argc, argv)) {
        return false;
    }
    opts.require("--model");
    return true;
}
