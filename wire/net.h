// The socket layer: the few TCP calls the stage server and its clients make.
// net.cpp holds the rules every platform shares; net_posix.cpp (POSIX
// sockets) and net_win32.cpp (Windows Sockets 2.2, net_startup does
// "WSAStartup") the calls in which the two differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#if defined(_WIN32)
using Socket = std::uintptr_t;
constexpr Socket kInvalidSocket = ~Socket(0);
#else
using Socket = int;
constexpr Socket kInvalidSocket = -1;
#endif

// Results of net_recv / net_send besides a positive byte count.
constexpr std::ptrdiff_t kNetClosed = 0;       // recv only: orderly close by the peer
constexpr std::ptrdiff_t kNetFailed = -1;      // the call failed
constexpr std::ptrdiff_t kNetInterrupted = -2; // a signal interrupted the call; repeat it
constexpr std::ptrdiff_t kNetTimedOut = -3;    // a receive timeout set by net_set_io_timeout ran out

// Starts the socket library; a no-op that succeeds where there is none to start.
bool net_startup();
void net_cleanup();

// perror-style report of the last socket failure under `what`.
void net_perror(const char * what);

Socket net_tcp_socket();
bool net_set_reuseaddr(Socket s);
void net_set_nodelay(Socket s);
// Bounds every receive and send call (milliseconds, 0 = wait for ever): a
// receive that runs out ends in kNetTimedOut, a send in kNetFailed.
void net_set_io_timeout(Socket s, int milliseconds);

// A dotted IPv4 address to its 32-bit value in network order; host names are
// not resolved.
bool net_parse_ipv4(const std::string & text, std::uint32_t * addr_be);
bool net_bind(Socket s, std::uint32_t addr_be, std::uint16_t port);
bool net_listen(Socket s, int backlog);
// The port the socket is bound to (0 on failure); for listeners bound to port 0.
std::uint16_t net_local_port(Socket s);

enum class AcceptResult {
    accepted,
    waited,          // no connection arrived within the wait, or a signal cut it short
    connection_lost, // one pending connection failed before it was taken; the listener is fine
    failed,          // the listening socket itself failed
};
// Waits at most wait_ms for a connection and accepts it. The bounded wait
// lets the caller read its stop flag even when a signal was delivered to
// another thread (the compute threads of the stage engine).
AcceptResult net_accept(Socket listener, Socket * out, int wait_ms);
// Whether an accept error (errno value) concerns one pending connection only.
bool net_accept_error_is_per_connection(int err);

// Connects to a host name, an IPv4 or an IPv6 address (every address a name
// resolves to, in turn); kInvalidSocket on failure. Each address is given
// timeout_ms to answer (0: as long as the system tries).
Socket net_connect(const std::string & host, std::uint16_t port, int timeout_ms = 0);

// One receive / send call: a byte count, or one of the kNet* results.
// net_send never raises SIGPIPE on a peer that has gone.
std::ptrdiff_t net_recv(Socket s, void * buf, std::size_t len);
std::ptrdiff_t net_send(Socket s, const void * buf, std::size_t len);

// Sends the whole buffer, repeating interrupted and partial sends.
bool net_send_all(Socket s, const void * buf, std::size_t len);

// One send call that never blocks: a byte count, kNetTimedOut when the
// socket's send buffer is full, or kNetInterrupted / kNetFailed.
std::ptrdiff_t net_send_nowait(Socket s, const void * buf, std::size_t len);

// One buffer of a scatter send.
struct NetSlice {
    const void * data;
    std::size_t len;
};
// A scatter send takes up to this many slices in one call; the caller sends
// the rest with the next call, as after any partial send.
constexpr std::size_t kMaxNetSlices = 4;
// net_send_nowait of several buffers, in order, in one call (sendmsg,
// WSASend): a frame's header and payload leave together without being
// joined into one buffer first. The byte count may end inside any slice.
std::ptrdiff_t net_send_nowait(Socket s, const NetSlice * slices, std::size_t count);

enum class WaitResult {
    ready,  // the socket can be read (data or the peer's close) or written
    waited, // nothing within the wait, or a signal cut it short
    failed,
};
// Waits at most wait_ms for the socket to become readable or writable.
WaitResult net_wait(Socket s, bool for_write, int wait_ms);
// Waits at most wait_ms (< 0: for ever) until the socket can be read or
// written, whichever comes first.
WaitResult net_wait_any(Socket s, int wait_ms);
// Waits at most wait_ms (< 0: for ever) until one of `count` sockets (at most
// kMaxNetWaitSockets) can be read (data, the peer's close or an error); on
// ready, readable[i] tells which.
constexpr std::size_t kMaxNetWaitSockets = 64;
WaitResult net_wait_readable(const Socket * sockets, std::size_t count, bool * readable, int wait_ms);

// Looks for the socket to become readable without sleeping, for at most
// spin_us (0 or less: not at all), so that data that comes within the bound is
// taken without the wake-up of a thread blocked in a wait (tens of
// microseconds, and the sender pays much of it). The looking thread yields its
// core between looks, and on Linux stops early (gave_way) once the scheduler
// has let another thread run on that core for a while: someone else wants it.
// Ends spent when the bound ran out, failed when the socket cannot be
// watched; after any end but ready the caller waits as it would have without
// the spin (and reports a failure as that wait does). With leave_wanted_core
// false the spin stays to its bound however busy the core (for tests that
// time the bound on a busy machine).
enum class SpinResult { ready, spent, gave_way, failed };
SpinResult net_spin_readable(Socket s, int spin_us, bool leave_wanted_core = true);

void net_close(Socket s);
