// qor-stage-server's command line, start-up failures, ready line and stop.
#include "server_process.h"
#include "system_sha256.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

// tests/windows/mixed_pipeline_test.sh stops a Windows server with Ctrl-C
// (wine turns SIGINT into it) where these tests cannot (kNoConsole).

const char * const kUsage =
    "usage: qor-stage-server --model M.gguf --from A --to B --port P [--host H] [--threads N] [--ctx N] "
    "[--model-hash HEX]\n";

// Each row starts one server that must exit by itself. Status 2 means the command line was turned
// down, status 1 that it was accepted but the stage, key file or address was not. Several status 2
// rows also lack required arguments: `--idle-timeout 2073601` alone (24 * 86400 + 1) gets its own
// message instead of the usage text, so a bad value is reported before missing arguments.
TEST(StageServerCli, UsageAndStartupFailures) {
    const std::string model = test_model("tiny-llama.gguf");
    const std::string port = std::to_string(free_loopback_port());
    const std::string short_key = ::testing::TempDir() + "short.key";
    // Binary mode keeps Windows from writing the line end as two bytes, so the file has the same
    // size everywhere.
    if (FILE * f = std::fopen(short_key.c_str(), "wb")) {
        // The file is 16 bytes long, yet the last row expects it to be refused as below 16: the
        // line end does not count towards the key.
        std::fputs("fifteen bytes..\n", f); // 15 bytes and a line end
        std::fclose(f);
    }
    struct Case {
        const char * name;
        std::vector<std::string> args;
        int status;
        std::string error; // the whole of standard error, or a part of it when `part`
        bool part;
    } cases[] = {
        {"no arguments", {}, 2, kUsage, false},
        {"unknown argument", {"--model", model, "--verbose"}, 2, "unknown arg: --verbose\n", false},
        {"port last", {"--model", model, "--from", "0", "--to", "2", "--port"}, 2, kUsage, false},
        {"from missing", {"--model", model, "--to", "2", "--port", port}, 2, kUsage, false},
        {"negative to", {"--model", model, "--from", "0", "--to", "-1", "--port", port}, 2, kUsage, false},
        {"empty model", {"--model", "", "--from", "0", "--to", "2", "--port", port}, 2, kUsage, false},
        {"port above 65535", {"--model", model, "--from", "0", "--to", "2", "--port", "70000"}, 2, kUsage, false},
        {"empty window", {"--model", model, "--from", "2", "--to", "2", "--port", port}, 1,
         "stage create failed: stage: layer range is outside the model\n", false},
        {"window past the model", {"--model", model, "--from", "0", "--to", "9", "--port", port}, 1,
         "stage create failed: stage: layer range is outside the model\n", false},
        {"missing model file", {"--model", "/nonexistent.gguf", "--from", "0", "--to", "2", "--port", port}, 1,
         "stage create failed: stage: failed to load model: /nonexistent.gguf\n", false},
        {"host name", {"--model", model, "--from", "0", "--to", "2", "--port", port, "--host", "localhost"}, 1,
         "bad host: localhost\n", true},
        {"threads 50000", {"--model", model, "--from", "0", "--to", "2", "--port", port, "--threads", "50000"}, 2,
         "bad value for --threads: 50000 (at most 512)\n", false},
        {"timeout not a number", {"--model", model, "--greet-timeout", "soon", "--from", "0"}, 2,
         "bad value for --greet-timeout: soon (seconds, 0 for no bound)\n", false},
        {"negative expiry", {"--session-expiry", "-1", "--model", model}, 2,
         "bad value for --session-expiry: -1 (seconds, 0 for no bound)\n", false},
        {"timeout past 24 days", {"--idle-timeout", "2073601"}, 2,
         "bad value for --idle-timeout: 2073601 (seconds, 0 for no bound)\n", false},
        {"key file missing", {"--model", model, "--from", "0", "--to", "2", "--port", port, "--key-file", "/nonexistent.key"},
         1, "cannot read key file: /nonexistent.key\n", false},
        {"key too short", {"--model", model, "--from", "0", "--to", "2", "--port", port, "--key-file", short_key}, 1,
         "key file must hold 16 to 4096 bytes: " + short_key + "\n", false},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        ServerProcess s;
        ASSERT_TRUE(s.spawn(c.args));
        EXPECT_EQ(s.wait_exit(), c.status);
        std::string line;
        // A failed start prints no line at all, READY included. The process has already exited
        // here, so a short wait is enough.
        EXPECT_FALSE(s.next_line(&line, 100)) << "unexpected output: " << line;
        const std::string err = s.stderr_text();
        if (c.part) {
            EXPECT_NE(err.find(c.error), std::string::npos) << err;
        } else if (c.status == 2) {
            // The whole text is compared, so even a backend log line ahead of the argument error
            // would fail the row.
            EXPECT_EQ(err, c.error);
        } else {
            // The backend may have logged before the failure; ours is the last line.
            ASSERT_GE(err.size(), c.error.size()) << err;
            // The size check above must come first: the subtraction is unsigned and would wrap
            // round, and substr throws when it starts past the end.
            EXPECT_EQ(err.substr(err.size() - c.error.size()), c.error) << err;
        }
    }
}

// `first` has to stay alive until `second` has exited, since it is what holds the port. `second`
// uses the same model and layers, which leaves the port as the only thing that can stop it.
TEST(StageServerCli, PortInUseIsAStartupFailure) {
    ServerProcess first, second;
    ASSERT_TRUE(first.start_stage(test_model("tiny-llama.gguf"), 0, 2));
    ASSERT_TRUE(second.spawn({"--model", test_model("tiny-llama.gguf"), "--from", "0", "--to", "2", "--port",
                              std::to_string(first.port)}));
    EXPECT_EQ(second.wait_exit(), 1);
#ifdef _WIN32
    // Windows' text of the error may be missing (wine has none); its number is always there
    EXPECT_NE(second.stderr_text().find("bind: "), std::string::npos) << second.stderr_text();
    // 10048 is WSAEADDRINUSE, the Winsock counterpart of EADDRINUSE.
    EXPECT_NE(second.stderr_text().find("(WSA error 10048)"), std::string::npos) << second.stderr_text();
#else
    EXPECT_NE(second.stderr_text().find("bind: Address already in use"), std::string::npos) << second.stderr_text();
#endif
}

// Ranges are half-open, and `tail=1` appears only when the range reaches the model's last layer:
// [2,4) and [1,4) have it, [0,2) does not.
TEST(StageServerCli, ReadyLineNamesTheStage) {
    const std::string model = test_model("tiny-llama.gguf");
    ServerProcess head, tail, given;
    ASSERT_TRUE(head.start_stage(model, 0, 2));
    EXPECT_EQ(head.ready_line, "READY model_hash=" + system_sha256(model) +
                                   " range=[0,2) hidden_size=64 listen=127.0.0.1:" + std::to_string(head.port));
    ASSERT_TRUE(tail.start_stage(model, 2, 4, {"--host", "127.0.0.1", "--ctx", "0"}));
    EXPECT_EQ(tail.ready_line, "READY model_hash=" + system_sha256(model) +
                                   " range=[2,4) hidden_size=64 tail=1 listen=127.0.0.1:" + std::to_string(tail.port));
    // A hash given on the command line is shown as it stands, even one that is no SHA-256; without
    // it the line carries the digest of the model file.
    ASSERT_TRUE(given.start_stage(model, 1, 4, {"--model-hash", "abc"}));
    EXPECT_EQ(given.ready_line,
              "READY model_hash=abc range=[1,4) hidden_size=64 tail=1 listen=127.0.0.1:" + std::to_string(given.port));
}

#ifndef _WIN32
// --mlock locks the window's weights before the READY line, which stays as
// it is; one log line more says how much is locked.
TEST(StageServerCli, MlockLocksBeforeTheReadyLine) {
    // Zeroed first, so that if getrlimit fails the limit reads as 0 and an ordinary user skips the
    // test. Root goes on whatever the limit.
    rlimit limit{};
    getrlimit(RLIMIT_MEMLOCK, &limit);
    if (geteuid() != 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < (1u << 20)) {
        GTEST_SKIP() << "RLIMIT_MEMLOCK (ulimit -l) is below the 1 MiB this test locks at most";
    }
    const std::string model = test_model("tiny-llama.gguf");
    ServerProcess s;
    s.port = free_loopback_port();
    ASSERT_TRUE(s.spawn({"--model", model, "--from", "1", "--to", "3", "--port", std::to_string(s.port), "--threads",
                         "2", "--mlock"}));
    std::string line;
    // The first line comes only after the model is loaded and its weights are locked, hence the
    // wait of up to a minute.
    ASSERT_TRUE(s.next_line(&line, 60000)) << s.stderr_text();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    ASSERT_EQ(line.rfind("MLOCK bytes=", 0), 0u) << line;
    // 12 is the length of "MLOCK bytes=". stoll stops at the first character that is not a digit,
    // so text after the number would go unnoticed.
    const long long bytes = std::stoll(line.substr(12));
    EXPECT_GT(bytes, 0);
    EXPECT_LT(bytes, 1 << 20); // two layers of the 17 MB model, its embedding and output not among them
    ASSERT_TRUE(s.next_line(&line));
    EXPECT_EQ(line, "READY model_hash=" + system_sha256(model) + " range=[1,3) hidden_size=64 listen=127.0.0.1:" +
                        std::to_string(s.port));
}

// --mlock that cannot lock is a start-up failure, not a warning: under a
// 16 KiB limit (as root also without the right to pass it).
TEST(StageServerCli, MlockPastTheLimitIsAStartupFailure) {
    // The argument after the script becomes $0 and the rest "$@", the command to run. The limit
    // survives exec, and exec puts the server in the shell's place, so wait_exit sees the server's
    // own status.
    std::vector<std::string> args = {"-c", "ulimit -l 16 && exec \"$@\"", "sh"};
    if (geteuid() == 0) {
        if (access("/usr/bin/setpriv", X_OK) != 0) {
            GTEST_SKIP() << "root holds CAP_IPC_LOCK, and there is no setpriv here to give it up";
        }
        // Goes in ahead of the server's path, so the shell runs setpriv and setpriv runs the
        // server. A capability missing from the bounding set is not regained at exec, so the
        // server is held to the limit although it is still root.
        args.insert(args.end(), {"/usr/bin/setpriv", "--bounding-set", "-ipc_lock"});
    }
    args.insert(args.end(), {stage_server_program(), "--model", test_model("tiny-llama.gguf"), "--from", "1", "--to",
                             "3", "--port", std::to_string(free_loopback_port()), "--mlock"});
    ServerProcess s;
    ASSERT_TRUE(s.spawn_program("/bin/sh", args));
    EXPECT_EQ(s.wait_exit(), 1);
    std::string line;
    // Neither an MLOCK nor a READY line may appear when locking fails.
    EXPECT_FALSE(s.next_line(&line, 100)) << "unexpected output: " << line;
    const std::string err = s.stderr_text();
    // The leading line end requires the message to start a line of its own, after earlier output.
    // The number of bytes needed is left unchecked, as it depends on the model and platform.
    EXPECT_NE(err.find("\nstage: failed to lock the weights in memory: mlock: "), std::string::npos) << err;
    EXPECT_NE(err.find(" needed, RLIMIT_MEMLOCK is 16 KiB; raise it with ulimit -l or LimitMEMLOCK)\n"),
              std::string::npos)
        << err;
}
#endif

TEST(StageServerCli, StopSignalsEndInAnOrderlyStop) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        ServerProcess s;
        ASSERT_TRUE(s.start_stage(test_model("tiny-llama.gguf"), 0, 2));
        // Skips only on Windows, and then for both signals, as the macro leaves the whole test.
        // Elsewhere a signal that was not sent shows up as a missing STOP line.
        if (!s.send_signal(sig) && kOnWindows) {
            GTEST_SKIP() << kNoConsole;
        }
        std::string line;
        ASSERT_TRUE(s.next_line(&line));
        EXPECT_EQ(line, "STOP");
        // Exit status 0 tells a handled signal from a process that the signal killed.
        EXPECT_EQ(s.wait_exit(), 0);
    }
}

} // namespace
