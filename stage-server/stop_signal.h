// The stop flag: SIGINT and SIGTERM (on Windows Ctrl-C, Ctrl-Break and
// closing the console) only raise it; the accept loop reads it.
#pragma once

#include <csignal>

extern volatile std::sig_atomic_t g_stop;

void on_signal(int sig);
// Installs on_signal for SIGINT and SIGTERM, or the console handler on Windows.
void install_stop_signals();
