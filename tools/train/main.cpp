// qor-train: the trainer family from the command line.
//
//   qor-train init    --model M.gguf --out A.gguf [--rank 8] [--alpha 16] [--targets LIST] [--seed N]
//   qor-train prepare --model M.gguf --texts T.jsonl --out S.json --steps N --batch-size N [--seed N]
//   qor-train run     --model M.gguf --adapter A.gguf --shard S.json --out B.gguf [--lr X] [--beta1 X]
//                     [--beta2 X] [--eps X] [--weight-decay X] [--threads N] [--log FILE] [--stage-file FILE]
//                     [--steps N] [--batch-size N]
//   qor-train average --a A.gguf --b B.gguf --wa X --wb X --out C.gguf
//
// Every command also takes --verbose (the backend's log on standard error)
// and --help. Errors print the library's message, and the backend's reason
// under it, and exit 1; usage errors exit 2.

#include "library_log.h"
#include "cli.h"
#include "fresh_adapter.h"
#include "files/file_platform.h"
#include "progress.h"
#include "qor_trainer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

const char k_usage[] =
    "usage:\n"
    "  qor-train init    --model M.gguf --out A.gguf [--rank 8] [--alpha 16]\n"
    "                    [--targets attn_q,attn_k,attn_v,attn_output,ffn_gate,ffn_up,ffn_down] [--seed N]\n"
    "  qor-train prepare --model M.gguf --texts T.jsonl --out S.json --steps N --batch-size N [--seed N]\n"
    "  qor-train run     --model M.gguf --adapter A.gguf --shard S.json --out B.gguf [--lr 1e-3]\n"
    "                    [--beta1 0.9] [--beta2 0.999] [--eps 1e-8] [--weight-decay 0] [--threads 4]\n"
    "                    [--log FILE] [--stage-file FILE] [--steps N] [--batch-size N]\n"
    "  qor-train average --a A.gguf --b B.gguf --wa 0.5 --wb 0.5 --out C.gguf\n"
    "every command: [--verbose] shows the backend's log, [--help] this text\n";

// A command's "--flag value" pairs, checked against the flags it knows.
struct Args {
    std::map<std::string, std::string> values;
    bool verbose = false;
    bool help = false;

    Args(int argc, char ** argv, const std::vector<std::string> & known) {
        cli::Options opts;
        for (const std::string & k : known) {
            opts.value(k.c_str(), [this, k](const std::string & v) { values[k] = v; });
        }
        opts.toggle("--verbose", &verbose);
        help = !opts.parse(argc, argv, 2);
    }
    bool has(const std::string & f) const { return values.count(f) != 0; }
    std::string text(const std::string & f) const {
        auto it = values.find(f);
        if (it == values.end()) throw cli::UsageError(f + " is required");
        return it->second;
    }
    long long integer(const std::string & f, long long def, long long lo, long long hi) const {
        return has(f) ? cli::parse_integer(f, text(f), lo, hi) : def;
    }
    float number(const std::string & f, float def) const {
        return has(f) ? cli::parse_number(f, text(f)) : def;
    }
};

int failed(const char * message) {
    return cli::failure("qor-train", message);
}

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
    const std::string model = a.text("--model"), texts = a.text("--texts"), out = a.text("--out");
    const int32_t steps = (int32_t) a.integer("--steps", 0, 1, INT32_MAX);
    const int32_t batch = (int32_t) a.integer("--batch-size", 0, 1, INT32_MAX);
    if (!a.has("--steps") || !a.has("--batch-size")) throw cli::UsageError("--steps and --batch-size are required");
    const uint32_t seed = (uint32_t) a.integer("--seed", 1, 0, UINT32_MAX);
    char err[512] = "";
    if (qor_prepare_shard(model.c_str(), texts.c_str(), out.c_str(), seed, steps, batch, err, sizeof(err)) != 0) {
        return log.failure("qor-train", err);
    }
    printf("wrote %s (%d steps x %d rows, seed %u)\n", out.c_str(), steps, batch, seed);
    return 0;
}

// The first integer after "key": in the shard text, or `def`.
long long shard_value(const std::string & text, const char * key, long long def) {
    const size_t at = text.find(std::string("\"") + key + "\":");
    return at == std::string::npos ? def : atoll(text.c_str() + at + strlen(key) + 3);
}

int32_t on_step(void * ud, int32_t step, int32_t total, float loss) {
    ((Progress *) ud)->update(step, total, loss);
    return 0;
}

int cmd_run(const Args & a, BackendLog & log) {
    const std::string model = a.text("--model"), adapter = a.text("--adapter");
    const std::string shard = a.text("--shard"), out = a.text("--out");
    // found before training, not after it (the export refuses them as well)
    if (same_file(out, model) || same_file(out, shard)) {
        return failed(("--out is the same file as --model or --shard: " + out).c_str());
    }

    // steps and batch size as the shard was prepared for, unless given
    std::ifstream in(shard);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    qor_trainer_spec spec = {};
    spec.base_model_path = model.c_str();
    spec.adapter_in_path = adapter.c_str();
    spec.shard_path      = shard.c_str();
    spec.steps           = (int32_t) a.integer("--steps", shard_value(text, "steps", 0), 1, INT32_MAX);
    spec.batch_size      = (int32_t) a.integer("--batch-size", shard_value(text, "batch_size", 0), 1, INT32_MAX);
    spec.learning_rate   = a.number("--lr", 1e-3f);
    spec.adam_beta1      = a.number("--beta1", 0.9f);
    spec.adam_beta2      = a.number("--beta2", 0.999f);
    spec.adam_eps        = a.number("--eps", 1e-8f);
    spec.weight_decay    = a.number("--weight-decay", 0.0f);
    spec.n_threads       = (int32_t) a.integer("--threads", 4, 1, 1024);
    if (a.has("--log")) qor_trainer_set_log_file(a.text("--log").c_str());
    if (a.has("--stage-file")) qor_trainer_set_stage_file(a.text("--stage-file").c_str());

    char err[512] = "";
    qor_trainer * t = qor_trainer_create(&spec, err, sizeof(err));
    if (t == nullptr) return log.failure("qor-train", err);

    int rc = 0;
    float before = 0.0f, before_iso = 0.0f, after = 0.0f, after_iso = 0.0f;
    qor_trainer_summary summary = {};
    const long long window = (shard_value(text, "seq_len", 0) * spec.batch_size + 255) / 256 * 256;
    if (qor_trainer_eval(t, &before) != 0 || qor_trainer_eval_isolated(t, &before_iso) != 0) {
        rc = failed("evaluation before training failed");
    } else {
        printf("eval before: loss %.4f, isolated %.4f nats/token\n", before, before_iso);
        fflush(stdout);
        Progress progress((uint64_t) window);  // its clock starts with the first step, not the evaluation
        if (qor_trainer_run(t, on_step, &progress, &summary) < 0) {
            progress.finish();
            rc = failed("a training step failed");
        } else {
            progress.finish();
            if (qor_trainer_eval(t, &after) != 0 || qor_trainer_eval_isolated(t, &after_iso) != 0) {
                rc = failed("evaluation after training failed");
            } else {
                const qor_adapter_signature & s = summary.signature;
                printf("eval after:  loss %.4f, isolated %.4f nats/token\n", after, after_iso);
                printf("steps %llu in %.1f s, loss %.4f -> %.4f (first/last five)\n",
                       (unsigned long long) summary.steps_done, summary.elapsed_seconds,
                       summary.loss_head_mean, summary.loss_tail_mean);
                printf("signature: mean %.6g std %.6g mean_abs %.6g mean_abs_b %.6g values %lld\n", s.mean,
                       s.std_dev, s.mean_abs, s.mean_abs_b, (long long) s.n_values);
                if (qor_trainer_export(t, out.c_str()) != 0) {
                    rc = failed(("cannot export the adapter: " + out).c_str());
                } else {
                    printf("wrote %s\n", out.c_str());
                }
            }
        }
    }
    qor_trainer_destroy(t);
    return rc;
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
};

const Command k_commands[] = {
    { "init", cmd_init, { "--model", "--out", "--rank", "--alpha", "--targets", "--seed" } },
    { "prepare", cmd_prepare, { "--model", "--texts", "--out", "--steps", "--batch-size", "--seed" } },
    { "run", cmd_run, { "--model", "--adapter", "--shard", "--out", "--lr", "--beta1", "--beta2", "--eps",
                        "--weight-decay", "--threads", "--log", "--stage-file", "--steps", "--batch-size" } },
    { "average", cmd_average, { "--a", "--b", "--wa", "--wb", "--out" } },
};

} // namespace

int main(int argc, char ** argv) {
    if (argc < 2) {
        fputs(k_usage, stderr);
        return cli::kExitUsage;
    }
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        return cli::help(k_usage);
    }
    for (const Command & c : k_commands) {
        if (strcmp(argv[1], c.name) != 0) continue;
        const std::string program = std::string("qor-train ") + c.name;
        return cli::run(program.c_str(), k_usage, [&] {
            const Args args(argc, argv, c.flags);
            if (args.help) return cli::help(k_usage);
            LibraryLog log(args.verbose);
            return c.run(args, log);
        });
    }
    fprintf(stderr, "qor-train: unknown command '%s'\n%s", argv[1], k_usage);
    return cli::kExitUsage;
}
