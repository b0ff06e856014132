#include "test_files.h"

#include <sys/stat.h>
#ifndef _WIN32
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <vector>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

std::vector<std::string> folder_entries(const std::string & dir) {
    std::vector<std::string> names;
    for (const auto & e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

#ifndef _WIN32
std::string outcome_with_memory_bound(long long headroom, const std::function<int(char *, size_t)> & call) {
    // the child's outcome comes back through a shared page
    char * shared = (char *) mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        return "no shared page";
    }
    snprintf(shared, 4096, "%s", "no bound could be set");
    const pid_t pid = fork();
    if (pid == 0) {
        long long vm_kb = -1;
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmSize:", 0) == 0) vm_kb = std::atoll(line.c_str() + 7);
        }
        rlimit bound;
        bound.rlim_cur = bound.rlim_max = (rlim_t) (vm_kb * 1024 + headroom);
        if (vm_kb < 0 || setrlimit(RLIMIT_AS, &bound) != 0) _exit(0);
        char err[512] = "";
        try {
            snprintf(shared, 4096, "%s", call(err, sizeof err) == 0 ? "" : err);
        } catch (...) {
            snprintf(shared, 4096, "%s", "an exception left the call");
        }
        _exit(0);
    }
    int status = 0;
    std::string outcome = pid < 0 || waitpid(pid, &status, 0) != pid ? "no child" : shared;
    if (pid > 0 && WIFSIGNALED(status)) {
        outcome = "ended by signal " + std::to_string(WTERMSIG(status));
    }
    munmap(shared, 4096);
    return outcome;
}
#endif

bool file_exists(const std::string & path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

unsigned file_mode(const std::string & path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (unsigned) (st.st_mode & 0777) : 0u;
}

#ifndef _WIN32
std::string file_permissions(const std::string & path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return "";
    }
    char text[16];
    snprintf(text, sizeof text, "%04o", (unsigned) (st.st_mode & 07777));
    return text;
}
#endif

#ifdef _WIN32
namespace {

std::string access_list_text(PSECURITY_DESCRIPTOR sd) {
    std::string text;
    wchar_t * sddl = nullptr;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &sddl,
                                                             nullptr)) {
        text = std::filesystem::path(sddl).u8string();
        LocalFree(sddl);
    }
    return text;
}

} // namespace

std::string file_permissions(const std::string & path) {
    const std::wstring wide = std::filesystem::u8path(path).wstring();
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &sd) != ERROR_SUCCESS) {
        return "";
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    std::string text = access_list_text(sd);
    LocalFree(sd);
    if (control & SE_DACL_PROTECTED) {
        text += " protected";
    }
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        text += " read-only";
    }
    return text;
}

bool file_is_owner_only(const std::string & path, std::string * found) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const std::wstring wide = std::filesystem::u8path(path).wstring();
    if (GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd) != ERROR_SUCCESS) {
        return false;
    }
    *found = access_list_text(sd);
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size > 0 ? size : 1);
    const bool have_user = size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size);
    CloseHandle(token);
    PSID me = have_user ? reinterpret_cast<TOKEN_USER *>(user.data())->User.Sid : nullptr;
    unsigned char system_sid[SECURITY_MAX_SID_SIZE];
    DWORD system_size = sizeof system_sid;
    CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &system_size);

    bool ok = dacl != nullptr && me != nullptr;
    bool user_allowed = false;
    for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
        void * ace = nullptr;
        if (!GetAce(dacl, i, &ace)) {
            ok = false;
            break;
        }
        const auto * header = static_cast<ACE_HEADER *>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            continue; // denials take nothing away from "the user alone"
        }
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE *>(ace)->SidStart;
        if (EqualSid(sid, me)) {
            user_allowed = true;
        } else if (!EqualSid(sid, system_sid)) {
            ok = false; // someone else may read it
        }
    }
    ok = ok && user_allowed;
    LocalFree(sd);
    return ok;
}
#endif
