// The atomic writer over a file that exists: the new file keeps the old
// one's permissions (its mode bits; on Windows its access list and its
// read-only attribute, as a read-only file is replaced on POSIX too), and a
// target another program holds open (Windows) fails cleanly, with the old
// file whole and no temporary left.

#include "files/atomic_output.h"
#include "files/platform/file_platform.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <filesystem>
#include <vector>

namespace {


// Takes the write permission away or gives it back (Windows: the
// read-only attribute).
void set_read_only(const std::string & path, bool read_only) {
    const unsigned mode = file_mode(path);
    ASSERT_EQ(chmod(path.c_str(), read_only ? mode & ~0222u : mode | 0200u), 0) << path;
}

TEST(AtomicOutput, AReplacedFileKeepsItsOwnPermissions) {
    ScratchDir dir;
    const std::string target = dir.file("adapter.gguf"), fresh = dir.file("fresh.gguf");
    std::string why;
    ASSERT_TRUE(write_file_atomically(fresh, "new", 3, 0666, why)) << why;
    const std::string new_file_permissions = file_permissions(fresh);

    const struct { const char * what; bool owner_only; bool read_only; } cases[] = {
        { "the user's alone", true, false },
        { "read-only", false, true },
        { "the user's alone and read-only", true, true },
    };
    for (const auto & c : cases) {
        if (c.owner_only) {
            ASSERT_TRUE(write_private_file(target, false, "old", 3));  // 0600, or an access list of the user alone
        } else {
            ASSERT_TRUE(write_file(target, "old"));
        }
        if (c.read_only) {
            set_read_only(target, true);
        }
        const std::string before = file_permissions(target);
        ASSERT_NE(before, new_file_permissions) << c.what << ": not what a new file gets";

        ASSERT_TRUE(write_file_atomically(target, "new", 3, 0666, why)) << c.what << ": " << why;
        EXPECT_EQ(read_file(target), "new") << c.what;
        EXPECT_EQ(file_permissions(target), before) << c.what;
        EXPECT_EQ(folder_entries(dir.path), (std::vector<std::string> { "adapter.gguf", "fresh.gguf" })) << c.what;

        set_read_only(target, false);
        std::filesystem::remove(target);
    }
}

#ifdef _WIN32
// Windows' move cannot replace a file that another program holds open
// without FILE_SHARE_DELETE (POSIX rename can); the write is tried again
// for a moment and then fails, the old file whole and as it was.
TEST(AtomicOutput, ATargetHeldOpenFailsCleanly) {
    ScratchDir dir;
    const std::string target = dir.file("adapter.gguf");
    for (const bool read_only : { false, true }) {
        ASSERT_TRUE(write_file(target, "old"));
        if (read_only) {
            set_read_only(target, true);
        }
        const std::string before = file_permissions(target);
        HANDLE held = CreateFileW(std::filesystem::u8path(target).wstring().c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        std::string why;
        EXPECT_FALSE(write_file_atomically(target, "new", 3, 0666, why)) << read_only;
        EXPECT_EQ(why, "the file is in use by another program");
        CloseHandle(held);
        EXPECT_EQ(read_file(target), "old") << read_only;
        EXPECT_EQ(file_permissions(target), before) << read_only;
        EXPECT_EQ(folder_entries(dir.path), (std::vector<std::string> { "adapter.gguf" })) << "no temporary left";

        ASSERT_TRUE(write_file_atomically(target, "new", 3, 0666, why)) << "once let go: " << why;
        EXPECT_EQ(read_file(target), "new");
        set_read_only(target, false);
    }
}
#endif

} // namespace
