// The CPU module files a folder offers. An empty folder name (the module
// folder could not be found) offers none: a search of "" + "/<module>" would
// otherwise look in the root of the file system or, on Windows, of the
// current drive, and load whatever module files lie there.

#include "backend/module_probe.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <filesystem>
#include <string>

namespace {

TEST(ModuleProbe, AnEmptyFolderNameOffersNoModules) {
#ifdef _WIN32
    // a module file in the root of the current drive, here the temporary
    // folder's drive (on Windows proper the root is usually not writable)
    const std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    wchar_t root[MAX_PATH] = L"";
    ASSERT_GT(GetFullPathNameW(L"\\", MAX_PATH, root, nullptr), 0u);
    const std::wstring planted = std::wstring(root) + L"ggml-cpu-qor-probe-" + std::to_wstring(GetCurrentProcessId()) + L".dll";
    HANDLE h = CreateFileW(planted.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        std::filesystem::current_path(saved);
        GTEST_SKIP() << "the drive's root is not writable";
    }
    CloseHandle(h);
    const std::vector<std::string> found = cpu_module_files("");
    DeleteFileW(planted.c_str());
    std::filesystem::current_path(saved);
#else
    const std::vector<std::string> found = cpu_module_files("");
#endif
    EXPECT_TRUE(found.empty()) << found.front();
}

TEST(ModuleProbe, AFolderOffersItsModuleFilesAlone) {
    const std::string dir = make_temp_dir("qor-probe");
    ASSERT_FALSE(dir.empty());
#ifdef _WIN32
    const char * names[] = { "ggml-cpu-haswell.dll", "ggml-base.dll", "notes.txt" };
    const std::string sep = "\\";
#else
    const char * names[] = { "libggml-cpu-haswell.so", "libggml-base.so", "notes.txt" };
    const std::string sep = "/";
#endif
    for (const char * n : names) {
        FILE * f = fopen((dir + sep + n).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fclose(f);
    }
    EXPECT_EQ(cpu_module_files(dir), std::vector<std::string>{ dir + sep + names[0] });
    std::filesystem::remove_all(dir);
}

} // namespace
