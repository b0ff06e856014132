// qor-train's temporary files (prepare's and eval's texts and shard) go to
// the system's folder for them: $TMPDIR on POSIX and, on Windows, the
// folder %TMP% or %TEMP% names, never "/tmp", which Windows lacks. That
// folder may hold a non-ASCII name (a user "Jörg"): the file is made and
// removed there all the same.

#include "temp_file.h"
#include "test_files.h"
#include "files/utf8_path.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdlib>
#include <filesystem>

namespace {

// Sets the variable the system's temporary folder is taken from, for the
// object's lifetime.
struct TempFolderVariable {
    bool had = false;
#ifdef _WIN32
    // GetTempPath reads %TMP% first
    std::wstring saved;
    explicit TempFolderVariable(const std::string & folder) {
        wchar_t old[32768];
        had = GetEnvironmentVariableW(L"TMP", old, 32768) > 0;
        if (had) saved = old;
        SetEnvironmentVariableW(L"TMP", utf8_to_wide(folder).c_str());
    }
    ~TempFolderVariable() { SetEnvironmentVariableW(L"TMP", had ? saved.c_str() : nullptr); }
#else
    std::string saved;
    explicit TempFolderVariable(const std::string & folder) {
        const char * old = getenv("TMPDIR");
        had = old != nullptr;
        if (had) saved = old;
        setenv("TMPDIR", folder.c_str(), 1);
    }
    ~TempFolderVariable() { had ? setenv("TMPDIR", saved.c_str(), 1) : unsetenv("TMPDIR"); }
#endif
};

TEST(TempFiles, LieInTheSystemsTemporaryFolder) {
    ScratchDir dir;
    const std::string folder = dir.file("J\xC3\xB6rg");
    ASSERT_TRUE(std::filesystem::create_directory(utf8_path(folder)));
    std::string path;
    {
        TempFolderVariable variable(folder);
        path = temp_name("texts");
    }
    EXPECT_TRUE(std::filesystem::equivalent(utf8_path(path).parent_path(), utf8_path(folder))) << path;
    {
        TempFile file(path);
        write_file(path, "x");
        EXPECT_TRUE(std::filesystem::exists(utf8_path(path))) << path;
    }
    EXPECT_FALSE(std::filesystem::exists(utf8_path(path))) << "removed with its TempFile";
}

} // namespace
