// The part of the socket layer that is the same on every platform.
#include "net.h"

bool net_send_all(Socket s, const void * buf, std::size_t len) {
    const char * p = static_cast<const char *>(buf);
    std::size_t sent = 0;
    while (sent < len) {
        std::ptrdiff_t n = net_send(s, p + sent, len - sent);
        if (n == kNetInterrupted) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}
