// A raw TCP client of a loopback port, for the tests and benchmarks that
// misbehave on purpose. A small receive buffer (4 KiB) makes a
// client that stops reading block the server's sends early.
#pragma once

#include "net.h"

// The connected socket, kInvalidSocket when the connection failed.
Socket dial_loopback(int port, bool small_receive_buffer);
