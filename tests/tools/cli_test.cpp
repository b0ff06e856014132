// The tools' shared command-line parser: values and switches from one table,
// strict numbers, --help anywhere, and usage errors that name what is wrong.

#include "cli.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

struct Parsed {
    std::string model;
    int threads = 4;
    long long seed = 0;
    float temp = 0.5f;
    bool verbose = false;
    std::vector<std::string> stages;
};

// Parses `args` (after the program name) into `p`; the usage error's text, or
// "" on success, or "help".
std::string parse(std::vector<std::string> args, Parsed & p) {
    std::vector<char *> argv = { const_cast<char *>("tool") };
    for (std::string & a : args) argv.push_back(&a[0]);
    cli::Options opts;
    opts.text("--model", &p.model)
        .integer("--threads", &p.threads, 1, 64)
        .count("--seed", &p.seed, 0, LLONG_MAX)
        .number("--temp", &p.temp)
        .value("--stage", [&p](const std::string & v) { p.stages.push_back(v); })
        .toggle("--verbose", &p.verbose);
    try {
        if (!opts.parse((int) argv.size(), argv.data())) return "help";
        opts.require("--model");
        return "";
    } catch (const cli::UsageError & e) {
        return e.what();
    }
}

TEST(CliOptions, ValuesSwitchesAndRepeats) {
    Parsed p;
    ASSERT_EQ(parse({ "--verbose", "--model", "m.gguf", "--stage", "a:1", "--threads", "8", "--stage", "b:2",
                      "--seed", "18446744", "--temp", "-0.25" }, p), "");
    EXPECT_EQ(p.model, "m.gguf");
    EXPECT_TRUE(p.verbose);
    EXPECT_EQ(p.threads, 8);
    EXPECT_EQ(p.seed, 18446744);
    EXPECT_FLOAT_EQ(p.temp, -0.25f);
    EXPECT_EQ(p.stages, (std::vector<std::string>{ "a:1", "b:2" }));
    // a value that looks like an option is still the value
    Parsed q;
    ASSERT_EQ(parse({ "--model", "--verbose" }, q), "");
    EXPECT_EQ(q.model, "--verbose");
    EXPECT_FALSE(q.verbose);
}

TEST(CliOptions, HelpWinsWherever) {
    Parsed p;
    EXPECT_EQ(parse({ "--model", "m", "--help" }, p), "help");
    EXPECT_EQ(parse({ "--bogus", "-h" }, p), "help");
    EXPECT_EQ(parse({ "--threads", "x", "--help" }, p), "help");
}

TEST(CliOptions, UsageErrorsNameTheirCause) {
    const struct { std::vector<std::string> args; std::string error; } cases[] = {
        { {},                                       "--model is required" },
        { { "--model", "m", "--bogus" },            "unknown option --bogus" },
        { { "--model", "m", "-x" },                 "unknown option -x" },
        { { "--model", "m", "stray" },              "unexpected argument 'stray'" },
        { { "--model" },                            "--model needs a value" },
        { { "--model", "m", "--threads", "" },      "--threads expects an integer, got ''" },
        { { "--model", "m", "--threads", "4x" },    "--threads expects an integer, got '4x'" },
        { { "--model", "m", "--threads", " 4" },    "--threads expects an integer, got ' 4'" },
        { { "--model", "m", "--threads", "0" },     "--threads must be between 1 and 64, got 0" },
        { { "--model", "m", "--threads", "99999999999999999999" }, "--threads expects an integer, got '99999999999999999999'" },
        { { "--model", "m", "--seed", "-1" },       "--seed expects a non-negative integer, got '-1'" },
        { { "--model", "m", "--seed", "+1" },       "--seed expects a non-negative integer, got '+1'" },
        { { "--model", "m", "--temp", "nan" },      "--temp expects a number, got 'nan'" },
        { { "--model", "m", "--temp", "inf" },      "--temp expects a number, got 'inf'" },
        { { "--model", "m", "--temp", "1e39" },     "--temp expects a number, got '1e39'" },
        { { "--model", "m", "--temp", "0.5f" },     "--temp expects a number, got '0.5f'" },
    };
    for (const auto & c : cases) {
        Parsed p;
        EXPECT_EQ(parse(c.args, p), c.error);
    }
}

TEST(CliOptions, PositionalArgumentsInOrderWhenCollected) {
    std::vector<std::string> args = { "in.gguf", "--verbose", "out.gguf", "q8_0" };
    std::vector<char *> argv = { const_cast<char *>("tool") };
    for (std::string & a : args) argv.push_back(&a[0]);
    std::vector<std::string> files;
    bool verbose = false;
    cli::Options opts;
    opts.toggle("--verbose", &verbose).positional(&files);
    ASSERT_TRUE(opts.parse((int) argv.size(), argv.data()));
    EXPECT_EQ(files, (std::vector<std::string>{ "in.gguf", "out.gguf", "q8_0" }));
    EXPECT_TRUE(verbose);

    std::string bogus = "--bogus";
    argv.push_back(&bogus[0]);
    files.clear();
    try {
        opts.parse((int) argv.size(), argv.data());
        FAIL() << "an unknown option was taken for a file";
    } catch (const cli::UsageError & e) {
        EXPECT_STREQ(e.what(), "unknown option --bogus");
    }
}

TEST(CliRun, StatusOfEachOutcome) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(cli::run("tool", "usage: tool\n", [] { return 0; }), 0);
    EXPECT_EQ(cli::run("tool", "usage: tool\n", []() -> int { throw cli::UsageError("unknown option --x"); }), 2);
    EXPECT_EQ(cli::run("tool", "usage: tool\n", []() -> int { throw std::runtime_error("cannot write 'o'"); }), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tool: unknown option --x\nusage: tool\ntool: cannot write 'o'\n");
}

} // namespace
