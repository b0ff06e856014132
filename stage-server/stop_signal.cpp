#include "stop_signal.h"

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

#if defined(_WIN32)
void install_stop_signals() {
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
}
#else
#include <signal.h>

void install_stop_signals() {
    // No SA_RESTART: a wait in progress returns, so the flag is read again.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}
#endif
