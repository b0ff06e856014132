// qor-train: the trainer family from the command line.
//
//   qor-train init    --model M.gguf --out A.gguf [--rank 8] [--alpha 16] [--targets LIST] [--seed N]
//   qor-train prepare --model M.gguf --texts T --out S.json --steps N --batch-size N [--seed N]
//                     [--format jsonl|text|paragraphs] [--drop-long]
//   qor-train run     --model M.gguf --adapter A.gguf --shard S.json --out B.gguf [--lr X] [--beta1 X]
//                     [--beta2 X] [--eps X] [--weight-decay X] [--threads N] [--log FILE] [--stage-file FILE]
//                     [--steps N] [--batch-size N] [--eval-every N] [--keep-last] [--patience K]
//   qor-train eval    --model M.gguf --texts T [--adapter A.gguf] [--format F] [--drop-long] [--threads N]
//   qor-train average --a A.gguf --b B.gguf --wa X --wb X --out C.gguf
//
// Every command also takes --verbose (the backend's log on standard error)
// and --help. Errors print the library's message, and the backend's reason
// under it, and exit 1; usage errors exit 2.

#include "library_log.h"
#include "cli.h"
#include "commands.h"
#include "fresh_adapter.h"
#include "texts_input.h"
#include "qor_trainer.h"
#include "files/platform/file_platform.h"
#include "files/utf8_path.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char k_usage_commands[] =
    "usage:\n"
    "  qor-train init    --model M.gguf --out A.gguf [--rank 8] [--alpha 16]\n"
    "                    [--targets attn_q,attn_k,attn_v,attn_output,ffn_gate,ffn_up,ffn_down] [--seed N]\n"
    "  qor-train prepare --model M.gguf --texts T --out S.json --steps N --batch-size N [--seed N]\n"
    "                    [--format jsonl|text|paragraphs] [--drop-long]\n"
    "  qor-train run     --model M.gguf --adapter A.gguf --shard S.json --out B.gguf [--lr 2e-4]\n"
    "                    [--beta1 0.9] [--beta2 0.999] [--eps 1e-8] [--weight-decay 0] [--threads 4]\n"
    "                    [--log FILE] [--stage-file FILE] [--steps N] [--batch-size N]\n"
    "                    [--eval-every N] [--keep-last] [--patience K]\n"
    "  qor-train eval    --model M.gguf --texts T [--adapter A.gguf] [--format F] [--drop-long] [--threads 4]\n"
    "  qor-train average --a A.gguf --b B.gguf --wa 0.5 --wb 0.5 --out C.gguf\n"
    "every command: [--verbose] shows the backend's log, [--help] this text\n"
    "\n";

// The whole usage: the commands, then what the texts formats, run and eval mean.
const std::string k_usage = std::string(k_usage_commands) + k_texts_usage + "\n" + k_run_usage + "\n" + k_eval_usage;

int cmd_init(const Args & a, BackendLog & log) {
    fresh_adapter_options o;
    o.model_path = a.text("--model");
    o.out_path   = a.text("--out");
    o.rank       = (int32_t) a.integer("--rank", 8, 1, 65536);
    o.alpha      = a.number("--alpha", 16.0f);
    o.seed       = (uint64_t) a.integer("--seed", 42, 0, INT64_MAX);
    if (a.has("--targets")) o.targets = split_list(a.text("--targets"));
    std::string error;
    if (!make_fresh_adapter(o, error)) return log.failure("qor-train", error);
    printf("wrote %s (rank %d, alpha %g)\n", o.out_path.c_str(), o.rank, o.alpha);
    return 0;
}

int cmd_prepare(const Args & a, BackendLog & log) {
    const std::string model = a.text("--model"), out = a.text("--out"), texts_path = a.text("--texts");
    const int32_t steps = (int32_t) a.integer("--steps", 0, 1, INT32_MAX);
    const int32_t batch = (int32_t) a.integer("--batch-size", 0, 1, INT32_MAX);
    if (!a.has("--steps") || !a.has("--batch-size")) throw cli::UsageError("--steps and --batch-size are required");
    const uint32_t seed = (uint32_t) a.integer("--seed", 1, 0, UINT32_MAX);
    // the shard is prepared from a temporary copy of the texts, so the
    // library's own check would not see --out naming them
    if (same_file(out, model) || same_file(out, texts_path)) {
        return log.failure("qor-train", "--out is the same file as --model or --texts: " + out);
    }
    std::string error;
    TempFile texts(temp_name("texts"));
    if (!prepare_texts(a, model, texts.path, error)) return log.failure("qor-train", error);
    char err[512] = "";
    if (qor_prepare_shard(model.c_str(), texts.path.c_str(), out.c_str(), seed, steps, batch, err, sizeof(err)) != 0) {
        return log.failure("qor-train", err);
    }
    printf("wrote %s (%d steps x %d rows, seed %u)\n", out.c_str(), steps, batch, seed);
    return 0;
}

int cmd_average(const Args & a, BackendLog & log) {
    const std::string fa = a.text("--a"), fb = a.text("--b"), out = a.text("--out");
    const float wa = a.number("--wa", 0.5f), wb = a.number("--wb", 0.5f);
    char err[512] = "";
    if (qor_adapter_average(fa.c_str(), fb.c_str(), wa, wb, out.c_str(), err, sizeof(err)) != 0) {
        return log.failure("qor-train", err);
    }
    printf("wrote %s = %g * %s + %g * %s\n", out.c_str(), wa, fa.c_str(), wb, fb.c_str());
    return 0;
}

struct Command {
    const char * name;
    int (*run)(const Args &, BackendLog &);
    std::vector<std::string> flags;
    std::vector<std::string> switches;
};

const Command k_commands[] = {
    { "init", cmd_init, { "--model", "--out", "--rank", "--alpha", "--targets", "--seed" }, {} },
    { "prepare", cmd_prepare, { "--model", "--texts", "--out", "--steps", "--batch-size", "--seed", "--format" },
      { "--drop-long" } },
    { "run", cmd_run, { "--model", "--adapter", "--shard", "--out", "--lr", "--beta1", "--beta2", "--eps",
                        "--weight-decay", "--threads", "--log", "--stage-file", "--steps", "--batch-size",
                        "--eval-every", "--patience" },
      { "--keep-last" } },
    { "eval", cmd_eval, { "--model", "--adapter", "--texts", "--format", "--threads" }, { "--drop-long" } },
    { "average", cmd_average, { "--a", "--b", "--wa", "--wb", "--out" }, {} },
};

} // namespace

int main(int argc, char ** argv) {
    const utf8_arguments utf8_args(argc, argv);
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "--help" || command == "-h") {
        return cli::help(k_usage.c_str());
    }
    for (const Command & c : k_commands) {
        if (command != c.name) continue;
        const std::string program = "qor-train " + command;
        return cli::run(program.c_str(), k_usage.c_str(), [&] {
            const Args args(argc, argv, c.flags, c.switches);
            if (args.help) return cli::help(k_usage.c_str());
            LibraryLog log(args.verbose);
            return c.run(args, log);
        });
    }
    const std::string why = command.empty()              ? "a command is required (init, prepare, run, eval or average)"
                            : command.rfind("-", 0) == 0 ? "unknown option " + command
                                                         : "unknown command '" + command + "'";
    return cli::usage_error("qor-train", k_usage.c_str(), why);
}
