#include "loopback_dial.h"

#include <netinet/in.h>
#include <sys/socket.h>

Socket dial_loopback(int port, bool small_receive_buffer) {
    Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == kInvalidSocket) {
        return s;
    }
    if (small_receive_buffer) {
        int small = 4096;
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        net_close(s);
        return kInvalidSocket;
    }
    return s;
}
