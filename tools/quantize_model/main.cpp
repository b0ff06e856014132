// qor-quantize-model IN.gguf OUT.gguf q8_0|q4_0|f16: a quantised copy of a
// model through llama.cpp's own quantiser, for tests and benchmarks of
// training over quantised bases.

#include "cli.h"

#include "files/utf8_path.h"
#include "backend/backend_modules.h"
#include "llama.h"

#include <string>
#include <vector>

namespace {

const char k_usage[] =
    "usage: qor-quantize-model IN.gguf OUT.gguf q8_0|q4_0|f16 [--help]\n"
    "\n"
    "Writes a copy of the model IN.gguf with its weight matrices in the given type, through\n"
    "llama.cpp's own quantiser. Exit status: 0 written, 1 a failure, 2 a usage error.\n";

llama_ftype file_type(const std::string & name) {
    static const struct { const char * name; llama_ftype ftype; } k_types[] = {
        { "q8_0", LLAMA_FTYPE_MOSTLY_Q8_0 },
        { "q4_0", LLAMA_FTYPE_MOSTLY_Q4_0 },
        { "f16",  LLAMA_FTYPE_MOSTLY_F16 },
    };
    for (const auto & t : k_types) {
        if (name == t.name) {
            return t.ftype;
        }
    }
    throw cli::UsageError("unknown type '" + name + "', expected q8_0|q4_0|f16");
}

} // namespace

int main(int argc, char ** argv) {
    const utf8_arguments utf8_args(argc, argv);
    return cli::run("qor-quantize-model", k_usage, [&] {
        std::vector<std::string> args;
        cli::Options opts;
        opts.positional(&args);
        if (!opts.parse(argc, argv)) {
            return cli::help(k_usage);
        }
        if (args.size() != 3) {
            throw cli::UsageError("expects IN.gguf OUT.gguf TYPE");
        }
        llama_model_quantize_params params = llama_model_quantize_default_params();
        params.ftype = file_type(args[2]);
        load_backends();
        const uint32_t rc = llama_model_quantize(args[0].c_str(), args[1].c_str(), &params);
        llama_backend_free();
        return rc == 0 ? 0 : cli::failure("qor-quantize-model", "quantising " + args[0] + " failed");
    });
}
