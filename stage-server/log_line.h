// The server's event log: one line per event on standard output.
#pragma once

#include <string>

// Writes the line and a newline to standard output and flushes at once.
void log_line(const std::string & line);
