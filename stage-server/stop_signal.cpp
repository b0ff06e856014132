// POSIX: SIGINT and SIGTERM raise the stop flag.
#include "stop_signal.h"

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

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
