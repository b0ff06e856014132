// Locking a stage's weights in memory: which file ranges a window locks
// (its own tensors, never another window's), a lock that holds until the
// stage is destroyed, and a lock the limit refuses.

#include "model_paths.h"
#include "qor_handles.h"
#include "qor_trainer.h"
#include "stage/weight_lock.h"
#include "stage/weight_ranges.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#ifdef __linux__
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

constexpr uint64_t kPage = 4096;

std::vector<tensor_extent> model_tensors(const std::string & path) {
    std::vector<tensor_extent> tensors;
    std::string error;
    EXPECT_TRUE(read_tensor_extents(path, tensors, error)) << error;
    return tensors;
}

bool covered(const std::vector<byte_range> & ranges, uint64_t begin, uint64_t end) {
    for (const byte_range & r : ranges) {
        if (r.begin <= begin && end <= r.end) {
            return true;
        }
    }
    return false;
}

// Whether the ranges hold any of the tensor's own pages: those it shares
// with a neighbour at either end do not count.
bool holds_own_pages(const std::vector<byte_range> & ranges, const tensor_extent & t) {
    const uint64_t begin = (t.offset + kPage - 1) / kPage * kPage;
    const uint64_t end   = (t.offset + t.size) / kPage * kPage;
    for (const byte_range & r : ranges) {
        if (begin < end && r.begin < end && begin < r.end) {
            return true;
        }
    }
    return false;
}

TEST(WeightRanges, TensorNamesAWindowReads) {
    struct Case {
        const char * name;
        int from, to;
        bool tied;
        bool reads;
    } cases[] = {
        {"blk.1.attn_q.weight", 1, 2, false, true},
        {"blk.10.attn_q.weight", 1, 2, false, false}, // not layer 1
        {"blk.0.ffn_up.weight", 1, 3, false, false},
        {"blk.3.ffn_up.weight", 1, 3, false, false},  // the window's end is not in it
        {"blk.x.ffn_up.weight", 0, 12, false, false},
        {"token_embd.weight", 0, 2, false, true},
        {"token_embd.weight", 2, 12, false, false},
        {"token_embd.weight", 2, 12, true, true},     // the tail's output, tied
        {"token_embd.weight", 2, 6, true, false},
        {"output.weight", 6, 12, false, true},
        {"output_norm.weight", 6, 12, false, true},
        {"output_norm.weight", 0, 6, false, false},
        {"rope_freqs.weight", 3, 6, false, true},    // every layer reads it
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(std::string(c.name) + " in [" + std::to_string(c.from) + "," + std::to_string(c.to) + ")");
        EXPECT_EQ(window_reads_tensor(c.name, c.from, c.to, 12, c.tied), c.reads);
    }
}

// What the window [from, to) of the 4-layer model must lock, told apart
// from the code under test: its blocks, and the ends it names.
bool expected_in_window(const std::string & name, int from, int to, bool embd, bool output) {
    int layer = -1;
    if (std::sscanf(name.c_str(), "blk.%d.", &layer) == 1) {
        return layer >= from && layer < to;
    }
    if (name.rfind("token_embd.", 0) == 0) {
        return embd;
    }
    return output; // output_norm, output: this model has no other tensor
}

TEST(WeightRanges, WindowsCoverTheirTensorsAndNoOthers) {
    std::vector<tensor_extent> tensors = model_tensors(test_model("tiny-llama.gguf"));
    ASSERT_FALSE(tensors.empty());
    std::vector<tensor_extent> tied; // the same model as if its output were the token embedding
    for (const tensor_extent & t : tensors) {
        if (t.name != "output.weight") {
            tied.push_back(t);
        }
    }
    struct Case {
        const char * what;
        const std::vector<tensor_extent> * tensors;
        int from, to;
        bool embd, output; // whether the token embedding, the output norm and matrix are in it
    } cases[] = {
        {"head", &tensors, 0, 2, true, false},
        {"middle", &tensors, 1, 3, false, false},
        {"tail", &tensors, 2, 4, false, true},
        {"tail, tied output", &tied, 3, 4, true, true},
        {"whole model", &tensors, 0, 4, true, true},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<byte_range> ranges = window_byte_ranges(*c.tensors, c.from, c.to, 4, kPage);
        for (size_t i = 0; i < ranges.size(); ++i) {
            EXPECT_EQ(ranges[i].begin % kPage, 0u);
            EXPECT_EQ(ranges[i].end % kPage, 0u);
            if (i > 0) {
                EXPECT_GT(ranges[i].begin, ranges[i - 1].end) << "not merged";
            }
        }
        uint64_t read = 0;
        int n_read = 0;
        for (const tensor_extent & t : *c.tensors) {
            if (expected_in_window(t.name, c.from, c.to, c.embd, c.output)) {
                read += t.size;
                ++n_read;
                EXPECT_TRUE(covered(ranges, t.offset, t.offset + t.size)) << t.name;
            } else {
                EXPECT_FALSE(holds_own_pages(ranges, t)) << t.name;
            }
        }
        EXPECT_GT(n_read, 0);
        // no more than the tensors read and a page at each end of each range
        EXPECT_GE(total_bytes(ranges), read);
        EXPECT_LE(total_bytes(ranges), read + 2 * kPage * ranges.size());
    }
}

#ifdef __linux__
// VmLck of this process, in KiB.
long locked_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmLck:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// Whether this process may lock `bytes` more (the limit, or the right to pass it).
bool may_lock(uint64_t bytes) {
    rlimit limit{};
    getrlimit(RLIMIT_MEMLOCK, &limit);
    if (limit.rlim_cur == RLIM_INFINITY || geteuid() == 0) {
        return true; // root holds CAP_IPC_LOCK, as a rule
    }
    return (uint64_t) locked_kib() * 1024 + bytes <= limit.rlim_cur;
}

// Leaves this process without the right to lock past RLIMIT_MEMLOCK.
void drop_lock_capability() {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) == 0) {
        data[0].effective &= ~(1u << CAP_IPC_LOCK);
        data[0].permitted &= ~(1u << CAP_IPC_LOCK);
        syscall(SYS_capset, &header, data);
    }
}
#endif

qor_stage_ptr make_stage(int from, int to) {
    char err[256] = "";
    qor_stage_ptr st(qor_stage_create(test_model("tiny-llama.gguf").c_str(), from, to, 256, 1, 1, err, sizeof err));
    EXPECT_NE(st, nullptr) << err;
    return st;
}

// A middle window, and the tail, whose output matrix ends the file in a
// page it fills only in part.
TEST(StageWeightLock, LocksTheWindowUntilDestroyed) {
    const std::string path = test_model("tiny-llama.gguf");
    int locked = 0;
    std::string skipped;
    for (const std::pair<int, int> & window : {std::make_pair(1, 3), std::make_pair(3, 4)}) {
        SCOPED_TRACE("[" + std::to_string(window.first) + "," + std::to_string(window.second) + ")");
        const uint64_t expected = total_bytes(
            window_byte_ranges(model_tensors(path), window.first, window.second, 4, weight_lock::page_size()));
        ASSERT_GT(expected, 0u);
#ifdef __linux__
        if (!may_lock(expected)) {
            skipped += " [" + std::to_string(window.first) + "," + std::to_string(window.second) + "): " +
                       kib_text(expected);
            continue;
        }
        const long before = locked_kib();
#endif
        qor_stage_ptr st = make_stage(window.first, window.second);
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(qor_stage_locked_bytes(st.get()), 0);
        char err[512] = "";
        ASSERT_EQ(qor_stage_lock_weights(st.get(), err, sizeof err), 0) << err;
        EXPECT_EQ(qor_stage_locked_bytes(st.get()), (int64_t) expected);
        ASSERT_EQ(qor_stage_lock_weights(st.get(), err, sizeof err), 0) << err; // once is enough
        EXPECT_EQ(qor_stage_locked_bytes(st.get()), (int64_t) expected);
#ifdef __linux__
        EXPECT_EQ(locked_kib() - before, (long) (expected / 1024));
#endif
        std::vector<float> in(2 * (size_t) qor_stage_n_embd(st.get()), 0.25f), out(in.size());
        EXPECT_EQ(qor_stage_feed_hidden(st.get(), 0, in.data(), 2, 0, out.data(), err, sizeof err), 0) << err;
        st.reset();
#ifdef __linux__
        EXPECT_EQ(locked_kib(), before);
#endif
        ++locked;
    }
    char err[64] = "";
    EXPECT_EQ(qor_stage_lock_weights(nullptr, err, sizeof err), -1);
    EXPECT_STREQ(err, "stage: no stage");
    EXPECT_EQ(qor_stage_locked_bytes(nullptr), 0);
    if (!skipped.empty()) {
        GTEST_SKIP() << "RLIMIT_MEMLOCK (ulimit -l) leaves too little to lock" << skipped << " (" << locked
                     << " locked)";
    }
}

#ifdef __linux__
// In a child with a 16 KiB limit and no right to pass it: the lock fails
// with the bytes needed and the limit, and the stage still computes.
TEST(StageWeightLock, ALockPastTheLimitFailsAndLeavesTheStageUsable) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        std::string outcome;
        const rlimit low = {16 * 1024, 16 * 1024};
        drop_lock_capability();
        if (setrlimit(RLIMIT_MEMLOCK, &low) != 0) {
            outcome = "setrlimit failed";
        } else {
            char err[512] = "";
            qor_stage st = qor_stage_create(test_model("tiny-llama.gguf").c_str(), 1, 3, 256, 1, 1, err, sizeof err);
            if (st == nullptr) {
                outcome = std::string("create: ") + err;
            } else if (qor_stage_lock_weights(st, err, sizeof err) == 0) {
                outcome = "locked past the limit";
            } else {
                outcome = err;
                std::vector<float> in(2 * (size_t) qor_stage_n_embd(st), 0.25f), out(in.size());
                char feed_err[256] = "";
                if (qor_stage_locked_bytes(st) != 0) {
                    outcome += " | bytes left locked";
                }
                if (locked_kib() != 0) {
                    outcome += " | VmLck " + std::to_string(locked_kib()) + " kB";
                }
                if (qor_stage_feed_hidden(st, 0, in.data(), 2, 0, out.data(), feed_err, sizeof feed_err) != 0) {
                    outcome += std::string(" | feed: ") + feed_err;
                }
            }
            qor_stage_destroy(st);
        }
        (void) !write(report[1], outcome.data(), outcome.size());
        _exit(0);
    }
    close(report[1]);
    std::string outcome;
    char buf[512];
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) {
        outcome.append(buf, (size_t) n);
    }
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const std::vector<byte_range> ranges =
        window_byte_ranges(model_tensors(test_model("tiny-llama.gguf")), 1, 3, 4, weight_lock::page_size());
    EXPECT_EQ(outcome, "stage: failed to lock the weights in memory: mlock: Cannot allocate memory (" +
                           kib_text(total_bytes(ranges)) +
                           " needed, RLIMIT_MEMLOCK is 16 KiB; raise it with ulimit -l or LimitMEMLOCK)");
}
#endif

} // namespace
