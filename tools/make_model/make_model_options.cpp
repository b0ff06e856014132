/*
 * Turns the command line into a complete set of model options whose values fit together. The
 * option table limits each number on its own, then defaults that depend on other options are
 * filled in, and check compares the values with one another. The order matters: check divides by
 * the key/value head count, so that has to be filled in first, while the head size stays 0 until
 * check has seen whether it was given.
 */
#include "make_model_options.h"

#include "arch.h"
#include "cli.h"

namespace {

// Throws, so only the first broken rule is reported.
[[noreturn]] void fail(const std::string & msg) { throw cli::UsageError(msg); }

void check(const ModelOptions & o) {
    if (o.arch.empty()) {
        fail("--arch is required (" + arch_names() + ")");
    }
    if (!find_arch(o.arch)) {
        fail("unknown architecture '" + o.arch + "', expected " + arch_names());
    }
    if (o.out_path.empty()) {
        fail("--out is required");
    }
    if (o.type != "f32" && o.type != "f16" && o.type != "q4_0") {
        fail("unknown --type '" + o.type + "', expected f32|f16|q4_0");
    }
    // A head size of 0 means it was not given and has to come from the division: width 64 with 4
    // heads gives 16, while 5 heads are refused.
    if (o.head_dim == 0 && o.n_embd % o.n_head != 0) {
        fail("--embd " + std::to_string(o.n_embd) + " is not a multiple of --heads " + std::to_string(o.n_head));
    }
    const int head_dim = o.head_dim != 0 ? o.head_dim : o.n_embd / o.n_head;
    // Rotary embeddings turn values in pairs. Width 60 with 4 heads gives a head size of 15 and is
    // refused.
    if (head_dim % 2 != 0) {
        fail("the head size (--head-dim, or --embd/--heads) must be even for rotary embeddings");
    }
    // Head size 32 with 4 heads makes 128 against a width of 64: accepted for llama and qwen3,
    // refused for qwen2, by the table's free_head_dim.
    if (head_dim * o.n_head != o.n_embd && !find_arch(o.arch)->free_head_dim) {
        fail("--arch " + o.arch + " needs --head-dim * --heads to equal --embd");
    }
    // Each key/value head serves an equal group of heads: 8 heads with 2 key/value heads make
    // groups of 4.
    if (o.n_head % o.n_head_kv != 0) {
        fail("--heads " + std::to_string(o.n_head) + " is not a multiple of --kv-heads " + std::to_string(o.n_head_kv));
    }
    // Q4_0 packs 32 values to a block and a row has to fill whole blocks, so a width of 48 is
    // refused. The widths tested are the possible row lengths of the weight matrices.
    if (o.type == "q4_0" && (o.n_embd % 32 != 0 || o.n_ff % 32 != 0 || (head_dim * o.n_head) % 32 != 0)) {
        fail("--type q4_0 needs --embd, --ff and --head-dim * --heads to be multiples of 32");
    }
    // Tests the flag and not the text, so an empty --template-text conflicts as well.
    if (!o.template_path.empty() && o.has_template_text) {
        fail("--template and --template-text cannot both be given");
    }
}

} // namespace

// False means that help was asked for; no setter has run by then and out is unchanged. A broken
// rule throws UsageError instead, possibly after some fields were set.
bool parse_make_model_options(int argc, char ** argv, ModelOptions * out) {
    ModelOptions & o = *out;
    // Upper bounds keep a typo from asking for gigabytes of random weights.
    cli::Options opts;
    opts.text("--arch", &o.arch)
        .text("--out", &o.out_path)
        .count("--layers", &o.n_layer, 1, 512)
        .count("--embd", &o.n_embd, 1, 16384)
        .count("--heads", &o.n_head, 1, 1024)
        .count("--kv-heads", &o.n_head_kv, 1, 1024)
        .count("--head-dim", &o.head_dim, 1, 16384)
        .count("--ff", &o.n_ff, 1, 65536)
        .count("--ctx", &o.n_ctx, 1, 1 << 24)
        .text("--type", &o.type)
        .count("--seed", &o.seed, 0, 1ll << 62)
        .text("--vocab", &o.vocab_path)
        .text("--template", &o.template_path)
        .value("--template-text", [&o](const std::string & v) { o.template_text = v; o.has_template_text = true; })
        .text("--name", &o.name)
        .toggle("--verbose", &o.verbose);
    if (!opts.parse(argc, argv)) {
        return false;
    }
    // The option's range starts at 1, so 0 can only be the value the field came in with.
    if (o.n_head_kv == 0) {
        o.n_head_kv = o.n_head;
    }
    if (o.n_ff == 0) {
        // A width of 64 gives a feed-forward width of 128.
        o.n_ff = 2 * o.n_embd;
    }
    check(o);
    // Left until after check, which uses the 0 to decide whether the width must divide evenly. By
    // now the division is known to leave no remainder.
    if (o.head_dim == 0) {
        o.head_dim = o.n_embd / o.n_head;
    }
    return true;
}

// Nothing ties this text to the option table, so a new option or a changed default has to be
// written here as well.
const char * const kMakeModelUsage =
    "usage: qor-make-model --arch llama|qwen2|qwen3 --out PATH [options]\n"
    "\n"
    "Writes a small model with seeded random weights as a GGUF file.\n"
    "\n"
    "  --arch NAME           llama (no biases), qwen2 (q/k/v biases), qwen3 (q/k norms)\n"
    "  --out PATH            the file to write\n"
    "  --layers N            number of blocks (default 4)\n"
    "  --embd N              embedding width (default 64)\n"
    "  --heads N             attention heads (default 4)\n"
    "  --kv-heads N          key/value heads (default: --heads)\n"
    "  --ff N                feed-forward width (default: 2 * --embd)\n"
    "  --head-dim N          size of one attention head (default: --embd / --heads;\n"
    "                        llama and qwen3 only when it differs)\n"
    "  --type f32|f16|q4_0   type of the weight matrices; norms and biases stay f32\n"
    "  --seed N              random seed (default 1)\n"
    "  --vocab PATH          GGUF file whose tokenizer.* keys are copied\n"
    "                        (default: the llama.cpp vocabulary for the arch)\n"
    "  --template PATH       chat template file stored as tokenizer.chat_template\n"
    "  --template-text TEXT  chat template given inline\n"
    "  --name TEXT           general.name\n"
    "  --ctx N               training context length (default 2048)\n"
    "  --verbose             show ggml's log on standard error\n"
    "  --help                this text\n"
    "\n"
    "Prints what it wrote on standard output. Exit status: 0 written, 1 a failure\n"
    "(nothing is left behind), 2 a usage error.\n";
