// The stop flag: SIGINT and SIGTERM only raise it; the accept loop reads it.
#pragma once

#include <csignal>

extern volatile std::sig_atomic_t g_stop;

void on_signal(int sig);
// Installs on_signal for SIGINT and SIGTERM.
void install_stop_signals();
