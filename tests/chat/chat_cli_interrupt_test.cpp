// qor-chat interrupted by Ctrl-C (SIGINT) while it writes a reply. POSIX
// only: the test talks to the program over pipes it forks it onto and sends
// the signal itself.

#include "model_paths.h"

#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

static const std::string chatml_llama = test_model("tiny-llama-chatml.gguf");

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
