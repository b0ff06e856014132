// Windows: Ctrl-C, Ctrl-Break and closing the console raise the stop flag.
// The handler runs on a thread of its own, so the accept loop sees the flag
// at its next bounded wait.
#include "stop_signal.h"

#include <windows.h>

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

static BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        g_stop = 1;
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // Windows ends the process as soon as this returns; wait instead, so
        // the server shuts down in order and exits with status 0 (Windows
        // cuts the wait short after a few seconds).
        g_stop = 1;
        Sleep(INFINITE);
        return TRUE;
    default:
        return FALSE;
    }
}

void install_stop_signals() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
}
