// A fatal backend condition still ends the process (the backend's design),
// but its text reaches the log file first. Run in a child process.

#include "trainer/diagnostics.h"
#include "qor_trainer.h"
#include "test_files.h"

#include "ggml.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(AbortCapture, BackendAssertionTextReachesTheLogBeforeTheProcessEnds) {
    ScratchDir dir;
    const std::string log = dir.file("crash.log");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        qor_trainer_set_log_file(log.c_str());
        qor_log_begin_create();
        // a real ggml failure: a tensor that does not fit its context's pool
        ggml_init_params ip = { ggml_tensor_overhead(), nullptr, /*no_alloc =*/ false };
        ggml_context * ctx = ggml_init(ip);
        ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1 << 20);
        _exit(0);  // not reached
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the backend ends the process";
    EXPECT_EQ(WTERMSIG(status), SIGABRT);

    const std::string text = read_file(log);
    const std::string header = "--- qor_trainer_create: ggml log capture on ---\n";
    const std::string banner = "\n=== GGML ABORT ===\n";
    ASSERT_EQ(text.substr(0, header.size()), header);
    const size_t at = text.find(banner);
    ASSERT_NE(at, std::string::npos) << text;
    const std::string message = text.substr(at + banner.size());
    EXPECT_NE(message.find("ggml.c:"), std::string::npos) << message;  // file:line: text
    EXPECT_NE(message.find("GGML_ASSERT"), std::string::npos) << message;
    EXPECT_EQ(message.back(), '\n');
}

} // namespace
