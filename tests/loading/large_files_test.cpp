// Model and adapter files of more than 4 GiB load: their size and offsets
// are 64-bit on every platform (off_t, and with it ftello and fseeko, is
// 32 bits under mingw-w64, where 4 GiB + 1000 bytes read as 1000 and every
// tensor seemed to run past the end of the file). The large files are small
// ones padded with a hole at the end, so no data is written; a file system
// without sparse files skips the test.

#include "fresh_adapter.h"
#include "qor_trainer.h"
#include "model_paths.h"
#include "scratch_dir.h"
#include "files/utf8_path.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <string>

namespace {

constexpr unsigned long long kPaddedSize = (4ull << 30) + 1000;

// A copy of `from` at `to`, padded with a hole to `size` bytes; false when
// the file system cannot hold the hole without writing it.
bool padded_copy(const std::string & from, const std::string & to, unsigned long long size) {
    std::filesystem::copy_file(utf8_path(from), utf8_path(to), std::filesystem::copy_options::overwrite_existing);
#ifdef _WIN32
    HANDLE h = CreateFileW(utf8_to_wide(to).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD unused = 0;
    LARGE_INTEGER end;
    end.QuadPart = (LONGLONG) size;
    const bool ok = DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &unused, nullptr) &&
                    SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && SetEndOfFile(h);
    CloseHandle(h);
    return ok;
#else
    struct stat st;
    return truncate(to.c_str(), (off_t) size) == 0 && stat(to.c_str(), &st) == 0 &&
           (unsigned long long) st.st_blocks * 512 < size / 2;
#endif
}

class LargeFiles : public ::testing::Test {
protected:
    ScratchDir dir { "qor-large" };
    std::string model = test_model("tiny-llama.gguf");
    std::string adapter = dir.file("a.gguf");

    void SetUp() override {
        fresh_adapter_options o;
        o.model_path = model;
        o.out_path = adapter;
        o.rank = 2;
        o.targets = { "attn_q" };
        std::string error;
        ASSERT_TRUE(make_fresh_adapter(o, error)) << error;
    }
};

TEST_F(LargeFiles, ModelAndAdapterPastFourGiBLoad) {
    const std::string big_model = dir.file("big-model.gguf"), big_adapter = dir.file("big-adapter.gguf");
    if (!padded_copy(model, big_model, kPaddedSize) || !padded_copy(adapter, big_adapter, kPaddedSize)) {
        GTEST_SKIP() << "the file system has no sparse files";
    }
    ASSERT_EQ(std::filesystem::file_size(big_model), kPaddedSize);

    char err[512] = "";
    qor_stage st = qor_stage_create(big_model.c_str(), 0, -1, 64, 1, 1, err, sizeof(err));
    EXPECT_NE(st, nullptr) << err;
    qor_stage_destroy(st);

    const std::string out = dir.file("avg.gguf");
    EXPECT_EQ(qor_adapter_average(big_adapter.c_str(), adapter.c_str(), 0.5f, 0.5f, out.c_str(), err, sizeof(err)), 0)
        << err;
}

} // namespace
