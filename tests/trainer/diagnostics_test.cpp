// The log period and its cap, the abort banner, stage marks and the version,
// driven through the hooks themselves.

#include "trainer/diagnostics.h"
#include "qor_trainer.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

const std::string k_header = "--- qor_trainer_create: ggml log capture on ---\n";
const std::string k_banner = "\n=== GGML ABORT ===\n";

void log_text(const std::string & text) {
    qor_ggml_log_capture(GGML_LOG_LEVEL_INFO, text.c_str(), nullptr);
}

class Diagnostics : public ::testing::Test {
protected:
    ScratchDir dir;
    std::string log = dir.file("trainer.log");
    std::string marks = dir.file("stage.txt");

    void TearDown() override {
        qor_trainer_set_log_file(nullptr);
        qor_trainer_set_stage_file(nullptr);
    }
};

TEST_F(Diagnostics, PeriodStartsWithTheHeaderWhateverTheFileHeld) {
    write_file(log, "old text of an earlier run\n");
    qor_trainer_set_log_file(log.c_str());
    EXPECT_EQ(read_file(log), "old text of an earlier run\n") << "setting the path must not empty the file";

    qor_log_begin_create();
    EXPECT_EQ(read_file(log), k_header);
    EXPECT_EQ(k_header.size(), 48u);

    log_text("line one\n");
    log_text("");
    qor_ggml_log_capture(GGML_LOG_LEVEL_ERROR, nullptr, nullptr);
    EXPECT_EQ(read_file(log), k_header + "line one\n");
}

TEST_F(Diagnostics, CapLetsTheTextAtExactlyTheLimitThroughThenDrops) {
    qor_trainer_set_log_file(log.c_str());
    qor_log_begin_create();
    // header (48) + filler brings the count to exactly 1,048,575
    const std::string filler(0xFFFFF - 48, 'f');
    log_text(filler);
    log_text("written\n");   // count was not above the cap: written whole
    log_text("dropped\n");   // count is now past the cap
    EXPECT_EQ(read_file(log), k_header + filler + "written\n");

    // an abort is written even past the cap
    qor_ggml_abort_capture("ggml.c:12: boom");
    EXPECT_EQ(read_file(log), k_header + filler + "written\n" + k_banner + "ggml.c:12: boom\n");

    // a new period writes again
    qor_log_begin_create();
    log_text("fresh\n");
    EXPECT_EQ(read_file(log), k_header + "fresh\n");
}

TEST_F(Diagnostics, CountGoesOnAcrossPathChangesAndWithoutAPath) {
    qor_trainer_set_log_file(log.c_str());
    qor_log_begin_create();
    qor_trainer_set_log_file(nullptr);
    log_text(std::string(0xFFFFF, 'x'));  // counted, written nowhere
    EXPECT_EQ(read_file(log), k_header);

    const std::string other = dir.file("other.log");
    qor_trainer_set_log_file(other.c_str());
    log_text("late\n");  // same period, count past the cap
    EXPECT_FALSE(file_exists(other));
}

TEST_F(Diagnostics, AbortBannerWithAndWithoutMessage) {
    qor_ggml_abort_capture("no file set");
    EXPECT_FALSE(file_exists(log));

    qor_trainer_set_log_file(log.c_str());
    qor_ggml_abort_capture(nullptr);
    EXPECT_EQ(read_file(log), k_banner + "\n");
    qor_ggml_abort_capture("");
    qor_ggml_abort_capture("f.c:1: x");
    EXPECT_EQ(read_file(log), k_banner + "\n" + k_banner + "\n" + k_banner + "f.c:1: x\n");
    EXPECT_EQ(k_banner.size(), 20u);
}

TEST_F(Diagnostics, StageMarksHoldOnlyTheLastMark) {
    qor_stage_mark("ignored");  // no stage file set
    EXPECT_FALSE(file_exists(marks));

    qor_trainer_set_stage_file(marks.c_str());
    qor_stage_mark("epoch-enter");
    qor_stage_mark("ab");
    EXPECT_EQ(read_file(marks), "ab");
    qor_stage_mark(nullptr);
    EXPECT_EQ(read_file(marks), "ab");
    qor_stage_mark("");
    EXPECT_TRUE(file_exists(marks));
    EXPECT_EQ(read_file(marks), "");

    epoch_stage_callback(false, nullptr, nullptr, nullptr, 1, 1, 0);
    EXPECT_EQ(read_file(marks), "") << "evaluation batches write no marks";
    epoch_stage_callback(true, nullptr, nullptr, nullptr, 1, 1, 0);
    EXPECT_EQ(read_file(marks), "opt-done");
}

// A mark replaces the file whole, never empties it first: the file as it
// was (kept here through a second link) still holds the previous mark, so
// a crash in the middle of a mark cannot leave an empty file.
TEST_F(Diagnostics, AMarkReplacesTheFileWithoutTruncatingIt) {
    qor_trainer_set_stage_file(marks.c_str());
    qor_stage_mark("epoch-enter");
    const std::string earlier = dir.file("earlier");
    std::filesystem::create_hard_link(marks, earlier);
    qor_stage_mark("compute-done");
    EXPECT_EQ(read_file(marks), "compute-done");
    EXPECT_EQ(read_file(earlier), "epoch-enter");
}

// A mark that cannot be written leaves the trainer going but is logged where
// the backend's texts go, once until a mark succeeds again.
TEST_F(Diagnostics, AMarkThatCannotBeWrittenIsLoggedOnce) {
    std::vector<std::string> got;
    qor_set_log_callback(
        [](void * user, int32_t level, const char * text) -> int32_t {
            if (level == QOR_LOG_WARN) {
                static_cast<std::vector<std::string> *>(user)->push_back(text);
            }
            return 0;
        },
        &got);
    const std::string folder = dir.file("gone"), in_folder = folder + "/stage.txt";
    const std::string logged = "qor_stage_mark: cannot write the stage file " + in_folder + ": No such file or directory\n";
    qor_trainer_set_stage_file(in_folder.c_str());
    qor_stage_mark("epoch-enter");
    qor_stage_mark("compute-done");
    EXPECT_EQ(got, (std::vector<std::string> { logged }));

    std::filesystem::create_directory(folder);
    qor_stage_mark("opt-done");
    EXPECT_EQ(read_file(in_folder), "opt-done");
    std::filesystem::remove_all(folder);
    qor_stage_mark("epoch-enter");
    qor_set_log_callback(nullptr, nullptr);
    EXPECT_EQ(got, (std::vector<std::string> { logged, logged })) << "logged again after a mark that succeeded";
}

TEST_F(Diagnostics, NewFilesAreOwnerOnly) {
    qor_trainer_set_log_file(log.c_str());
    qor_log_begin_create();
    qor_trainer_set_stage_file(marks.c_str());
    qor_stage_mark("x");
#ifdef _WIN32
    // Windows has no mode bits: an access list for the user alone
    for (const std::string & file : {log, marks}) {
        std::string found;
        EXPECT_TRUE(file_is_owner_only(file, &found)) << file << ": " << found;
    }
    // a file made the ordinary way is readable by others: the check can tell
    const std::string plain = dir.file("plain.txt");
    write_file(plain, "x");
    std::string found;
    EXPECT_FALSE(file_is_owner_only(plain, &found)) << found;
#else
    EXPECT_EQ(file_mode(log), 0600u);
    EXPECT_EQ(file_mode(marks), 0600u);
#endif
}

TEST(DiagnosticsVersion, ConstantText) {
    const char * v = qor_trainer_version();
    EXPECT_STREQ(v, "qor-trainer 1 (chunk 5b core)");
    EXPECT_EQ(v, qor_trainer_version());
}

} // namespace
