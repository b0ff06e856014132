// Every file the trainer family writes is replaced whole or not at all: a
// write that fails (here: the file-size limit, as on a full disk) reports
// the reason and leaves the previous file and no temporary behind; an
// output that names one of the call's inputs is refused.

#include "trainer_fixture.h"
#include "fresh_adapter.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <filesystem>
#include <functional>

namespace {

// Lowers the process's file-size limit for its lifetime; a write past it
// fails with EFBIG instead of raising SIGXFSZ.
struct FileSizeLimit {
    rlimit saved {};
    void (*saved_handler)(int) = nullptr;
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved);
        saved_handler = signal(SIGXFSZ, SIG_IGN);
        rlimit lower = saved;
        lower.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lower);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, saved_handler);
    }
};


class OutputFiles : public ::testing::Test, protected TrainerFiles {
protected:

    void SetUp() override {
        write_file(texts, learnable_texts());
        prepare(model, texts, shard, 2, 2);
        make_adapter(model, adapter, 2);
    }
};

TEST_F(OutputFiles, AFailedWriteKeepsThePreviousFileAndSaysWhy) {
    qor_trainer_ptr trainer = create_trainer(make_spec(model, adapter, shard, 2, 2));
    ASSERT_TRUE(trainer);
    const struct { const char * what; std::function<std::string()> write; } writers[] = {
        { "shard", [&] {
              char err[256] = "";
              return qor_prepare_shard(model.c_str(), texts.c_str(), out.c_str(), 1, 2, 2, err, sizeof(err)) == 0
                         ? std::string("ok") : std::string(err);
          } },
        { "average", [&] {
              char err[256] = "";
              return qor_adapter_average(adapter.c_str(), adapter.c_str(), 0.5f, 0.5f, out.c_str(), err, sizeof(err)) == 0
                         ? std::string("ok") : std::string(err);
          } },
        { "export", [&] { return qor_trainer_export(trainer.get(), out.c_str()) == 0 ? "ok" : "-1"; } },
        { "fresh adapter", [&] {
              fresh_adapter_options o;
              o.model_path = model;
              o.out_path = out;
              o.rank = 2;
              std::string error;
              return make_fresh_adapter(o, error) ? std::string("ok") : error;
          } },
    };
    const std::vector<std::string> before = (write_file(out, "previous"), folder_entries(dir.path));
    for (const auto & w : writers) {
        std::string result;
        {
            FileSizeLimit limit(1000);  // every output here is larger
            result = w.write();
        }
        EXPECT_NE(result, "ok") << w.what;
        if (result != "-1") {  // export reports by its result alone
            EXPECT_NE(result.find(": File too large"), std::string::npos) << w.what << ": " << result;
        }
        EXPECT_EQ(read_file(out), "previous") << w.what;
        EXPECT_EQ(folder_entries(dir.path), before) << w.what << ": no temporary left behind";

        EXPECT_EQ(w.write(), "ok") << w.what << " without the limit";
        EXPECT_NE(read_file(out), "previous");
        write_file(out, "previous");
    }
}

TEST_F(OutputFiles, AnOutputThatIsAnInputIsRefused) {
    // other spellings of the same files: a hard link and a symbolic link
    const std::string texts_link = dir.file("texts-link"), model_link = dir.file("model-link");
    ASSERT_EQ(link(texts.c_str(), texts_link.c_str()), 0);
    ASSERT_EQ(symlink(model.c_str(), model_link.c_str()), 0);
    const std::string texts_before = read_file(texts), model_hash_before = std::to_string(file_hash(model));

    char err[256] = "";
    for (const std::string & target : { texts_link, model_link }) {
        EXPECT_EQ(qor_prepare_shard(model.c_str(), texts.c_str(), target.c_str(), 1, 1, 1, err, sizeof(err)), -1);
        EXPECT_EQ(std::string(err), "out_shard_path is the same file as an input: " + target);
        EXPECT_EQ(qor_prepare_texts(model.c_str(), texts.c_str(), QOR_TEXTS_LINES, 0, target.c_str(), nullptr, err,
                                    sizeof(err)), -1);
        EXPECT_EQ(std::string(err), "out_texts_path is the same file as an input: " + target);
    }

    fresh_adapter_options o;
    o.model_path = model;
    o.out_path = model_link;
    std::string error;
    EXPECT_FALSE(make_fresh_adapter(o, error));
    EXPECT_EQ(error, "the output is the same file as the base model: " + model_link);

    qor_trainer_ptr trainer = create_trainer(make_spec(model, adapter, shard, 2, 2));
    ASSERT_TRUE(trainer);
    const std::string shard_before = read_file(shard);
    EXPECT_EQ(qor_trainer_export(trainer.get(), model_link.c_str()), -1);
    EXPECT_EQ(qor_trainer_export(trainer.get(), shard.c_str()), -1);
    EXPECT_EQ(read_file(texts), texts_before);
    EXPECT_EQ(std::to_string(file_hash(model)), model_hash_before);
    EXPECT_EQ(read_file(shard), shard_before);

    // replacing the starting adapter itself is a plain update, done whole
    float loss = 0.0f;
    ASSERT_EQ(qor_trainer_step(trainer.get(), &loss), 0);
    ASSERT_EQ(qor_trainer_export(trainer.get(), adapter.c_str()), 0);
    EXPECT_EQ(AdapterFile(adapter).names.size(), 2u * 4u * all_targets().size());
    EXPECT_EQ(qor_trainer_export(trainer.get(), out.c_str()), 0) << "the starting file is read again";
}

} // namespace
