#include "interrupt.h"

#include <csignal>
#include <cstring>
#include <unistd.h>

namespace {

// The signal handler's view of the program: written before the handler is
// installed or as plain flags it may read at any moment.
qor_chat g_chat = nullptr;
int g_hint_fd = STDERR_FILENO;
volatile sig_atomic_t g_replying = 0;
struct sigaction g_previous;

void on_interrupt(int) {
    if (g_replying && g_chat != nullptr) {
        qor_chat_stop(g_chat); // one atomic store, safe in a signal handler
        return;
    }
    static const char hint[] = "\n(Ctrl-C stops a reply; /quit leaves)\n";
    const ssize_t ignored = write(g_hint_fd, hint, sizeof(hint) - 1);
    (void) ignored;
}

} // namespace

void install_interrupt(qor_chat chat, int hint_fd) {
    g_chat    = chat;
    g_hint_fd = hint_fd;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_interrupt;
    sa.sa_flags   = SA_RESTART; // reading the next line carries on
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &g_previous);
}

void uninstall_interrupt() {
    sigaction(SIGINT, &g_previous, nullptr);
    g_chat = nullptr;
}

void set_replying(bool replying) {
    g_replying = replying ? 1 : 0;
}
