// The host's log callback: every backend text of a model load reaches it
// with its level and none reaches standard error; a null callback gives the
// backend its default back; the trainer's log file keeps its copy.

#include "trainer_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Received {
    std::vector<int32_t> levels;
    std::string text;
};

int32_t collect(void * user_data, int32_t level, const char * text) {
    auto * r = static_cast<Received *>(user_data);
    r->levels.push_back(level);
    r->text += text;
    return 0;
}

bool load_stage(const std::string & model) {
    char err[512] = "";
    qor_stage st = qor_stage_create(model.c_str(), 0, -1, 64, 1, 1, err, sizeof(err));
    qor_stage_destroy(st);
    return st != nullptr;
}

bool has_level(const Received & r, int32_t level) {
    for (int32_t l : r.levels) {
        if (l == level) return true;
    }
    return false;
}

class LogCallback : public ::testing::Test {
protected:
    ScratchDir dir;
    std::string model = test_model("tiny-llama.gguf");
    Received got;
    void TearDown() override {
        qor_set_log_callback(nullptr, nullptr);
        qor_trainer_set_log_file(nullptr);
    }
};

TEST_F(LogCallback, TheHostGetsTheLoadLogAndStandardErrorStaysQuiet) {
    qor_set_log_callback(collect, &got);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(load_stage(model));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(got.text.find("llama_model_loader: "), std::string::npos) << got.text.substr(0, 400);
    // the metadata lines show an array's start, its first 37 characters and "..."
    for (const char * line : {
             "tokenizer.ggml.tokens arr[str,32000]   = [\"<unk>\", \"<s>\", \"</s>\", \"<0x00>\", \"<...\n",
             "tokenizer.ggml.scores arr[f32,32000]   = [0.000000, 0.000000, 0.000000, 0.0000...\n",
             "tokenizer.ggml.token_type arr[i32,32000]   = [2, 3, 3, 6, 6, 6, 6, 6, 6, 6, 6, 6, ...\n" }) {
        EXPECT_NE(got.text.find(line), std::string::npos) << line;
    }
    EXPECT_TRUE(has_level(got, QOR_LOG_INFO));
    for (int32_t l : got.levels) {
        EXPECT_TRUE(l >= QOR_LOG_DEBUG && l <= QOR_LOG_CONT) << l;
    }

    // a file that is no model: the backend's reason arrives as an error
    const std::string bad = dir.file("bad.gguf");
    write_file(bad, "not a model");
    got = Received();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load_stage(bad));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(has_level(got, QOR_LOG_ERROR)) << got.text;
}

TEST_F(LogCallback, NullRestoresTheDefaultOnStandardError) {
    qor_set_log_callback(collect, &got);
    qor_set_log_callback(nullptr, &got);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(load_stage(model));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(got.text.empty()) << got.text.substr(0, 400);
    EXPECT_NE(err.find("llama_model_loader: "), std::string::npos) << err.substr(0, 400);
}

TEST_F(LogCallback, TheTrainerLogFileKeepsItsCopy) {
    const std::string log = dir.file("t.log");
    qor_trainer_set_log_file(log.c_str());
    qor_set_log_callback(collect, &got);
    ASSERT_TRUE(load_stage(model));
    const std::string file = read_file(log);
    EXPECT_NE(got.text.find("llama_model_loader: "), std::string::npos);
    EXPECT_EQ(file, got.text);

    // the callback off again: the file goes on alone, standard error stays quiet as before
    qor_set_log_callback(nullptr, nullptr);
    got = Received();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(load_stage(model));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(got.text.empty());
    EXPECT_GT(read_file(log).size(), file.size());
}

} // namespace
