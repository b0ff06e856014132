// Inside the socket layer: the system's socket headers and the few calls in
// which POSIX sockets and Windows Sockets differ. net_posix.cpp and
// net_win32.cpp implement these; net.cpp states the rules on top of them once.
#pragma once

#include "net.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace net_platform {

// The error of the last failed socket call (errno, WSAGetLastError).
int last_error();
// A signal cut the call short.
bool interrupted(int err);
// A non-blocking call found nothing to do.
bool would_block(int err);
// A non-blocking connect goes on; wait_connect tells when it ended.
bool connect_in_progress(int err);
// A call ran out of its timeout (net_set_io_timeout), or would block.
bool timed_out(int err);

bool set_blocking(Socket s, bool blocking);
void close_socket(Socket s);

// Waits at most wait_ms (< 0: for ever) for the socket to become readable or
// writable: above 0 ready, 0 nothing within the wait, below 0 failed.
int wait(Socket s, bool for_write, int wait_ms);
// The same for readable or writable, whichever comes first.
int wait_any(Socket s, int wait_ms);
// The same for the first of several sockets to become readable; readable[i]
// set for each that is.
int wait_readable(const Socket * sockets, std::size_t count, bool * readable, int wait_ms);
// The same for a connect in progress to end, in success or failure.
int wait_connect(Socket s, int wait_ms);

// One receive / send call: a byte count, or below 0 with last_error() set.
// Sends never raise SIGPIPE; send_nowait never blocks.
long long recv(Socket s, void * buf, std::size_t len);
long long send(Socket s, const void * buf, std::size_t len);
long long send_nowait(Socket s, const void * buf, std::size_t len);
// At most kMaxNetSlices slices, each shorter than 2 GiB.
long long send_nowait(Socket s, const NetSlice * slices, std::size_t count);

// Lets another thread that is ready to run have this core, if there is one.
void yield_core();
// How often the scheduler has taken the calling thread off its core while it
// could run (a yield that let another thread run counts), or -1 where the
// system does not say.
long times_switched_out();

} // namespace net_platform
