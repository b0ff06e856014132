/*
 * Turns the command line into a ModelOptions whose sizes are all resolved, or throws
 * std::runtime_error with a message for the user. parse_options looks up each flag in k_options,
 * and the setter of that row converts and stores the argument that follows. Once the loop is done,
 * the defaults that depend on other options are filled in and check tests how the values fit
 * together. The head size is filled in only after check, which reads a 0 there as "not given".
 */
#include "options.h"

#include "arch.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <stdexcept>

namespace {

[[noreturn]] void fail(const std::string & msg) { throw std::runtime_error(msg); }

// Whole-string decimal integer in [lo, hi]; rejects "12x", "-3", "".
long long parse_int(const std::string & flag, const std::string & text, long long lo, long long hi) {
    // strtoull would accept a sign and wrap "-3" to a huge value, and would read an empty text as
    // 0, so both are turned away first.
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        fail(flag + " expects a non-negative integer, got '" + text + "'");
    }
    // strtoull sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure.
    errno = 0;
    char * end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') {
        fail(flag + " expects a non-negative integer, got '" + text + "'");
    }
    // Compared as unsigned, so lo and hi must not be negative. As v is then at most hi, the cast
    // back to long long cannot overflow.
    if (v < (unsigned long long) lo || v > (unsigned long long) hi) {
        fail(flag + " must be between " + std::to_string(lo) + " and " + std::to_string(hi) + ", got " + text);
    }
    return (long long) v;
}

// One flag and how its value is stored. Number setters check their own range, while --arch and
// --type are stored as given and judged later in check.
struct OptionSpec {
    const char * flag;
    std::function<void(ModelOptions &, const std::string &)> set;
};

// Upper bounds keep a typo from asking for gigabytes of random weights.
const OptionSpec k_options[] = {
    { "--arch",          [](ModelOptions & o, const std::string & v) { o.arch = v; } },
    { "--out",           [](ModelOptions & o, const std::string & v) { o.out_path = v; } },
    { "--layers",        [](ModelOptions & o, const std::string & v) { o.n_layer   = (int) parse_int("--layers",   v, 1, 512); } },
    { "--embd",          [](ModelOptions & o, const std::string & v) { o.n_embd    = (int) parse_int("--embd",     v, 1, 16384); } },
    { "--heads",         [](ModelOptions & o, const std::string & v) { o.n_head    = (int) parse_int("--heads",    v, 1, 1024); } },
    { "--kv-heads",      [](ModelOptions & o, const std::string & v) { o.n_head_kv = (int) parse_int("--kv-heads", v, 1, 1024); } },
    { "--head-dim",      [](ModelOptions & o, const std::string & v) { o.head_dim  = (int) parse_int("--head-dim", v, 1, 16384); } },
    { "--ff",            [](ModelOptions & o, const std::string & v) { o.n_ff      = (int) parse_int("--ff",       v, 1, 65536); } },
    { "--ctx",           [](ModelOptions & o, const std::string & v) { o.n_ctx     = (int) parse_int("--ctx",      v, 1, 1 << 24); } },
    { "--type",          [](ModelOptions & o, const std::string & v) { o.type = v; } },
    { "--seed",          [](ModelOptions & o, const std::string & v) { o.seed = (uint64_t) parse_int("--seed", v, 0, (1ll << 62)); } },
    { "--vocab",         [](ModelOptions & o, const std::string & v) { o.vocab_path = v; } },
    { "--template",      [](ModelOptions & o, const std::string & v) { o.template_path = v; } },
    { "--template-text", [](ModelOptions & o, const std::string & v) { o.template_text = v; o.has_template_text = true; } },
    { "--name",          [](ModelOptions & o, const std::string & v) { o.name = v; } },
};

// Matches the whole argument, so "--layers=4" is not found; flag and value have to be separate
// arguments. The result points into the static table and nobody frees it.
const OptionSpec * find_option(const std::string & flag) {
    for (const OptionSpec & spec : k_options) {
        if (flag == spec.flag) {
            return &spec;
        }
    }
    return nullptr;
}

// Runs after n_head_kv and n_ff have been filled in: with n_head_kv still 0 the remainder below
// would divide by zero. head_dim must still be as the user gave it.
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
    // Matters only when the head size is derived: 64 over 4 heads gives 16, but 64 over 6 leaves 4
    // over.
    if (o.head_dim == 0 && o.n_embd % o.n_head != 0) {
        fail("--embd " + std::to_string(o.n_embd) + " is not a multiple of --heads " + std::to_string(o.n_head));
    }
    const int head_dim = o.head_dim != 0 ? o.head_dim : o.n_embd / o.n_head;
    // Rotary embeddings rotate the values of a head in pairs, so an odd size would leave one
    // without a partner.
    if (head_dim % 2 != 0) {
        fail("the head size (--head-dim, or --embd/--heads) must be even for rotary embeddings");
    }
    // Width 64 with 4 heads of 32 makes 128, which passes only for an arch with free_head_dim.
    // find_arch cannot return null here, as the name was checked above.
    if (head_dim * o.n_head != o.n_embd && !find_arch(o.arch)->free_head_dim) {
        fail("--arch " + o.arch + " needs --head-dim * --heads to equal --embd");
    }
    // Query heads share key/value heads in equal groups: 4 heads with 2 key/value heads make
    // groups of 2. More key/value heads than heads fail too, since 4 % 8 is 4.
    if (o.n_head % o.n_head_kv != 0) {
        fail("--heads " + std::to_string(o.n_head) + " is not a multiple of --kv-heads " + std::to_string(o.n_head_kv));
    }
    // q4_0 packs each row in blocks of 32 values, and these three are the row lengths make_weights
    // uses for matrices. The key/value width only counts rows, so it is not tested.
    if (o.type == "q4_0" && (o.n_embd % 32 != 0 || o.n_ff % 32 != 0 || (head_dim * o.n_head) % 32 != 0)) {
        fail("--type q4_0 needs --embd, --ff and --head-dim * --heads to be multiples of 32");
    }
    // Tests the flag rather than the text, so an empty inline template still counts as given.
    if (!o.template_path.empty() && o.has_template_text) {
        fail("--template and --template-text cannot both be given");
    }
}

} // namespace

ModelOptions parse_options(int argc, char ** argv) {
    ModelOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // Returns before the defaults and check, so --help works without --arch or --out. The
        // other fields are not resolved in that case.
        if (flag == "--help" || flag == "-h") {
            o.help = true;
            return o;
        }
        const OptionSpec * spec = find_option(flag);
        if (!spec) {
            fail("unknown option '" + flag + "' (see --help)");
        }
        if (i + 1 >= argc) {
            fail(flag + " needs a value");
        }
        // The next argument is taken whatever it looks like: "--name --seed" stores "--seed" as
        // the name.
        spec->set(o, argv[++i]);
    }
    // The parser refuses 0 for --kv-heads and --ff, so 0 can only mean that the flag was not
    // given.
    if (o.n_head_kv == 0) {
        o.n_head_kv = o.n_head;
    }
    // Worked out after the loop, so it makes no difference whether --embd came before or after
    // other flags; width 64 gives 128.
    if (o.n_ff == 0) {
        o.n_ff = 2 * o.n_embd;
    }
    check(o);
    // check has ruled out a remainder, so the division is exact.
    if (o.head_dim == 0) {
        o.head_dim = o.n_embd / o.n_head;
    }
    return o;
}

// The defaults quoted here are plain text and have to be changed along with ModelOptions and
// parse_options.
const char * usage_text() {
    return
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
        "  --help                this text\n";
}
