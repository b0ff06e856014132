// qor-chat driven through standard input, as a script or a user would.

#include "chat_test_support.h"
#include "server_process.h"

#include <gtest/gtest.h>

#include <fstream>

static const std::string chatml_llama = test_model("tiny-llama-chatml.gguf");

// Runs qor-chat with `args`, standard input from `input`.
static ProgramRun run_chat(const std::vector<std::string> & args, const std::string & input) {
    ScratchDir dir;
    std::ofstream(dir.file("in.txt"), std::ios::binary) << input;
    return run_program(QOR_CHAT_BIN, args, dir.file("in.txt"));
}

// Positions of the markers must be increasing.
static void expect_in_order(const std::string & text, const std::vector<std::string> & markers) {
    size_t at = 0;
    for (const std::string & m : markers) {
        const size_t found = text.find(m, at);
        ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << m << "\n--- output:\n" << text;
        at = found + m.size();
    }
}

TEST(ChatCli, ScriptedConversationWithResetAndAdapter) {
    ScratchDir dir;
    const std::string adapter = dir.file("a.gguf");
    write_lora_adapter(chatml_llama, adapter, 7);
    const std::string script =
        "Hello there\n"
        "/adapter " + adapter + "\n"
        "How are you?\n"
        "\n"
        "/reset\n"
        "One more\n"
        "/adapter\n"
        "/adapter " + dir.file("missing.gguf") + "\n"
        "/bogus\n"
        "Last one\n"
        "/quit\n"
        "never sent\n";
    const ProgramRun r = run_chat({ "--model", chatml_llama, "--temp", "0", "--ctx", "2048", "--threads", "2" }, script);
    EXPECT_EQ(r.status, 0) << r.err;
    expect_in_order(r.out, { "layers: all 4 on the CPU\n",
                             "> Hello there\n",
                             "[adapter applied: " + adapter + "]\n",
                             "> How are you?\n",
                             "[conversation reset]\n",
                             "> One more\n",
                             "[adapter removed]\n",
                             "> Last one\n" });
    EXPECT_EQ(r.out.find("never sent"), std::string::npos);
    // our message, then the backend's reason under it; nothing else of the backend's log
    expect_in_order(r.err, { "qor-chat: chat: failed to load adapter: " + dir.file("missing.gguf") + "\n",
                             "  gguf_init_from_file: failed to open GGUF file",
                             "qor-chat: unknown command /bogus" });
    for (const char * info : { "llama_model_loader:", "print_info:", "load_tensors:", "llama_context:" }) {
        EXPECT_EQ(r.err.find(info), std::string::npos) << "backend log leaked: " << r.err;
    }
}

TEST(ChatCli, StartupFailuresExitWithAReason) {
    struct Case { std::vector<std::string> args; int code; std::string err; };
    const Case cases[] = {
        { {},                                              2, "qor-chat: --model is required" },
        { { "--model", chatml_llama, "--ctx", "many" },    2, "qor-chat: --ctx expects an integer, got 'many'" },
        { { "--model", chatml_llama, "--frobnicate" },     2, "qor-chat: unknown option --frobnicate" },
        { { "--model", "/nonexistent.gguf" },              1, "qor-chat: chat: failed to load model: /nonexistent.gguf" },
        { { "--model", test_model("tiny-llama.gguf") },    1, "qor-chat: chat: this model carries no chat template" },
        { { "--model", test_model("tiny-llama.gguf"), "--template", "no-such-template" }, 1,
          "qor-chat: chat: unknown chat template" },
        { { "--model", chatml_llama, "--max-tokens", "0" }, 2, "qor-chat: --max-tokens" },
        { { "--model", chatml_llama, "--tool-manual", "/nonexistent.txt" }, 1, "qor-chat: cannot read the tool manual" },
        { { "--model", chatml_llama, "--adapter", "/nonexistent.gguf" },    1, "qor-chat: chat: failed to load adapter: /nonexistent.gguf" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.err);
        const ProgramRun r = run_chat(c.args, "");
        EXPECT_EQ(r.status, c.code);
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    }
}

// A model without a template of its own chats with one given by name or by
// file, and --max-tokens ends a reply.
TEST(ChatCli, TemplateForAModelWithoutOneAndMaxTokens) {
    ScratchDir dir;
    const std::string bare = test_model("tiny-llama.gguf");
    std::ofstream(dir.file("chatml.jinja")) << "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' "
                                               "+ message['content'] + '<|im_end|>' + '\\n'}}{% endfor %}";
    for (const std::string & tmpl : { std::string("chatml"), dir.file("chatml.jinja") }) {
        SCOPED_TRACE(tmpl);
        const ProgramRun r = run_chat({ "--model", bare, "--template", tmpl, "--max-tokens", "3", "--temp", "0",
                                       "--threads", "1" }, "Hello\n");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("[--max-tokens reached]"), std::string::npos) << r.out;
    }
}
