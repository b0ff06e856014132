// Windows: the server runs through CreateProcess with its output on pipes.
// Its lines end in CR LF (its standard streams are in text mode); next_line
// and stderr_text hand them out without the CR, as on POSIX.
#include "server_process.h"

#include "files/utf8_path.h"

#include <windows.h>

#include <chrono>
#include <thread>

using Clock = std::chrono::steady_clock;

namespace {

// One argument quoted the way the C runtime's command-line parser reads it back.
std::wstring quoted(const std::wstring & arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
        return arg;
    }
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

// The bytes waiting in a pipe; -1 once the writer has gone and nothing is left.
long available(HANDLE pipe) {
    DWORD n = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &n, nullptr)) {
        return -1;
    }
    return static_cast<long>(n);
}

// Reads what is waiting, without blocking; false at the end of the output.
bool read_waiting(HANDLE pipe, std::string * into) {
    long n = available(pipe);
    if (n < 0) {
        return false;
    }
    while (n > 0) {
        char buf[4096];
        DWORD got = 0;
        if (!ReadFile(pipe, buf, static_cast<DWORD>(n < 4096 ? n : 4096), &got, nullptr) || got == 0) {
            return false;
        }
        into->append(buf, got);
        n -= static_cast<long>(got);
    }
    return true;
}

void close_handle(void *& h) {
    if (h != nullptr) {
        CloseHandle(static_cast<HANDLE>(h));
        h = nullptr;
    }
}

} // namespace

ServerProcess::~ServerProcess() {
    if (process_ != nullptr) {
        TerminateProcess(process_, 137);
        WaitForSingleObject(process_, INFINITE);
    }
    close_handle(process_);
    close_handle(out_pipe_);
    close_handle(err_pipe_);
}

bool ServerProcess::launch(const std::vector<std::string> & args) {
    close_handle(out_pipe_);
    close_handle(err_pipe_);
    close_handle(process_);

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    if (!CreatePipe(&out_read, &out_write, &inherit, 1 << 16) || !CreatePipe(&err_read, &err_write, &inherit, 1 << 16)) {
        return false;
    }
    // the server inherits the write ends only
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    const std::wstring input = input_file_.empty() ? std::wstring(L"NUL") : utf8_to_wide(input_file_);
    HANDLE input_handle = CreateFileW(input.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = input_handle;
    si.hStdOutput = out_write;
    si.hStdError = err_write;
    std::wstring command = quoted(utf8_to_wide(program_));
    for (const std::string & a : args) {
        command += L" " + quoted(utf8_to_wide(a));
    }
    PROCESS_INFORMATION pi{};
    // a console of its own (without a window), so that a stop event sent
    // to that console reaches the server alone
    const BOOL ok = CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                   nullptr, &si, &pi);
    CloseHandle(out_write);
    CloseHandle(err_write);
    if (input_handle != INVALID_HANDLE_VALUE) {
        CloseHandle(input_handle);
    }
    out_pipe_ = out_read;
    err_pipe_ = err_read;
    if (!ok) {
        return false;
    }
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    process_id_ = pi.dwProcessId;
    return true;
}

bool ServerProcess::read_output(std::chrono::steady_clock::time_point deadline) {
    if (out_pipe_ == nullptr || Clock::now() >= deadline) {
        return false;
    }
    read_waiting(err_pipe_, &err_text_); // drained as it comes so a chatty backend cannot block the server
    const std::size_t before = out_buf_.size();
    if (!read_waiting(out_pipe_, &out_buf_)) {
        return false; // end of output
    }
    if (out_buf_.size() == before) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string ServerProcess::take_pending_output() {
    if (out_pipe_ != nullptr) {
        read_waiting(out_pipe_, &out_buf_);
    }
    std::string taken;
    taken.swap(out_buf_);
    reap();
    return taken;
}

bool ServerProcess::send_signal(int sig) {
    if (process_ == nullptr) {
        return false;
    }
    if (sig == SIGKILL) {
        return TerminateProcess(process_, 128 + SIGKILL) != 0;
    }
    // Windows has no signals: SIGINT becomes Ctrl-C, SIGTERM Ctrl-Break, sent
    // to every process of the server's console, which this process joins for
    // the moment while ignoring the event itself.
    FreeConsole();
    if (!AttachConsole(process_id_)) {
        return false;
    }
    SetConsoleCtrlHandler(nullptr, TRUE);
    const bool sent = GenerateConsoleCtrlEvent(sig == SIGINT ? CTRL_C_EVENT : CTRL_BREAK_EVENT, 0) != 0;
    FreeConsole();
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the event is delivered on its own thread
    SetConsoleCtrlHandler(nullptr, FALSE);
    return sent;
}

void ServerProcess::reap() {
    if (err_pipe_ != nullptr) {
        read_waiting(err_pipe_, &err_text_);
    }
}

bool ServerProcess::exited(int * status) {
    if (process_ == nullptr) {
        return true; // not running: the status stays the last one
    }
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
        return false;
    }
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    close_handle(process_);
    *status = static_cast<int>(code);
    return true;
}

std::string ServerProcess::stderr_text() {
    reap();
    std::string text; // without the CR of each CR LF
    for (std::size_t i = 0; i < err_text_.size(); ++i) {
        if (!(err_text_[i] == '\r' && i + 1 < err_text_.size() && err_text_[i + 1] == '\n')) {
            text += err_text_[i];
        }
    }
    return text;
}
