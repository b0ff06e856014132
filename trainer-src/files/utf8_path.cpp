#include "files/utf8_path.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

std::wstring utf8_to_wide(const std::string & utf8) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), (int) utf8.size(), nullptr, 0);
    std::wstring out(n > 0 ? (size_t) n : 0, L'\0');
    if (n > 0) {
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), (int) utf8.size(), &out[0], n);
    }
    return out;
}

std::string wide_to_utf8(const std::wstring & wide) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), (int) wide.size(), nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? (size_t) n : 0, '\0');
    if (n > 0) {
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), (int) wide.size(), &out[0], n, nullptr, nullptr);
    }
    return out;
}

utf8_arguments::utf8_arguments(int & argc, char **& argv) {
    int n = 0;
    wchar_t ** wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (wide == nullptr) {
        return; // the ANSI form is all there is
    }
    for (int i = 0; i < n; ++i) {
        args_.push_back(wide_to_utf8(wide[i]));
    }
    LocalFree(wide);
    for (std::string & a : args_) {
        argv_.push_back(&a[0]);
    }
    argv_.push_back(nullptr);
    argc = n;
    argv = argv_.data();
}

FILE * fopen_utf8(const std::string & path, const char * mode) {
    return _wfopen(utf8_to_wide(path).c_str(), utf8_to_wide(mode).c_str());
}
#else
utf8_arguments::utf8_arguments(int &, char **&) {}

FILE * fopen_utf8(const std::string & path, const char * mode) {
    return std::fopen(path.c_str(), mode);
}
#endif
