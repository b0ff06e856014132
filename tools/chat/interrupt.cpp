#include "interrupt.h"

#include <csignal>
#include <cstring>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// The signal handler's view of the program: written before the handler is
// installed or as plain flags it may read at any moment.
qor_chat g_chat = nullptr;
int g_hint_fd = STDERR_FILENO;
volatile sig_atomic_t g_replying = 0;

void on_interrupt() {
    if (g_replying && g_chat != nullptr) {
        qor_chat_stop(g_chat); // one atomic store, safe in a signal handler
        return;
    }
    static const char hint[] = "\n(Ctrl-C stops a reply; /quit leaves)\n";
    const auto ignored = write(g_hint_fd, hint, sizeof(hint) - 1);
    (void) ignored;
}

#ifdef _WIN32
// Windows runs console handlers on a thread of their own.
BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT) {
        return FALSE; // Ctrl-Break and closing the console end the program
    }
    on_interrupt();
    return TRUE;
}
#else
struct sigaction g_previous;

void on_sigint(int) { on_interrupt(); }
#endif

} // namespace

void install_interrupt(qor_chat chat, int hint_fd) {
    g_chat    = chat;
    g_hint_fd = hint_fd;
#ifdef _WIN32
    SetConsoleCtrlHandler(on_console_event, TRUE);
#else
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_sigint;
    sa.sa_flags   = SA_RESTART; // reading the next line carries on
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &g_previous);
#endif
}

void uninstall_interrupt() {
#ifdef _WIN32
    SetConsoleCtrlHandler(on_console_event, FALSE);
#else
    sigaction(SIGINT, &g_previous, nullptr);
#endif
    g_chat = nullptr;
}

void set_replying(bool replying) {
    g_replying = replying ? 1 : 0;
}
