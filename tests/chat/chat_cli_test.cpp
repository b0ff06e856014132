// qor-chat driven through standard input, as a script or a user would.

#include "chat_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

static const std::string chatml_llama = test_model("tiny-llama-chatml.gguf");

struct RunResult {
    int exit_code = -1;
    std::string out, err;
};

static std::string slurp(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs qor-chat with `args`, standard input from `input`.
static RunResult run_chat(const std::vector<std::string> & args, const std::string & input) {
    ScratchDir dir;
    std::ofstream(dir.file("in.txt"), std::ios::binary) << input;
    std::string cmd = std::string("'") + QOR_CHAT_BIN + "'";
    for (const std::string & a : args) {
        cmd += " '" + a + "'";
    }
    cmd += " <'" + dir.file("in.txt") + "' >'" + dir.file("out.txt") + "' 2>'" + dir.file("err.txt") + "'";
    const int status = std::system(cmd.c_str());
    RunResult r;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(dir.file("out.txt"));
    r.err = slurp(dir.file("err.txt"));
    return r;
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
    const RunResult r = run_chat({ "--model", chatml_llama, "--temp", "0", "--ctx", "2048", "--threads", "2" }, script);
    EXPECT_EQ(r.exit_code, 0) << r.err;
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
        const RunResult r = run_chat(c.args, "");
        EXPECT_EQ(r.exit_code, c.code);
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    }
}

// Ctrl-C while a reply is being written stops that reply and nothing else.
TEST(ChatCli, InterruptStopsTheReplyNotTheProgram) {
    int to_child[2], from_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(from_child), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(to_child[0], STDIN_FILENO);
        dup2(from_child[1], STDOUT_FILENO);
        close(to_child[1]);
        close(from_child[0]);
        execl(QOR_CHAT_BIN, QOR_CHAT_BIN, "--model", chatml_llama.c_str(), "--temp", "0", "--threads", "1",
              (char *) nullptr);
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    const std::string first = "Tell me a very long story\n";
    ASSERT_EQ(write(to_child[1], first.data(), first.size()), (ssize_t) first.size());

    // wait for the first bytes of the reply, then interrupt
    std::string out;
    char buf[4096];
    bool interrupted = false, timed_out = false;
    for (;;) {
        pollfd p = { from_child[0], POLLIN, 0 };
        if (poll(&p, 1, 30000) <= 0) {
            timed_out = true;
            break;
        }
        const ssize_t n = read(from_child[0], buf, sizeof(buf));
        if (n <= 0) break;
        out.append(buf, (size_t) n);
        const size_t echo = out.find("> Tell me a very long story\n");
        if (!interrupted && echo != std::string::npos && out.size() > echo + 30) {
            kill(pid, SIGINT);
            interrupted = true;
            const std::string rest = "/quit\n";
            ASSERT_EQ(write(to_child[1], rest.data(), rest.size()), (ssize_t) rest.size());
            close(to_child[1]);
        }
    }
    if (!interrupted) {
        close(to_child[1]); // the end of input ends the program
    }
    if (timed_out) {
        kill(pid, SIGKILL);
    }
    close(from_child[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(interrupted) << out;
    EXPECT_FALSE(timed_out) << out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the program did not end by itself";
    EXPECT_NE(out.find("\n[stopped]\n"), std::string::npos) << out;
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
        const RunResult r = run_chat({ "--model", bare, "--template", tmpl, "--max-tokens", "3", "--temp", "0",
                                       "--threads", "1" }, "Hello\n");
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("[--max-tokens reached]"), std::string::npos) << r.out;
    }
}
