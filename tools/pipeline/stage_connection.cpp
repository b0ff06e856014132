#include "stage_connection.h"

bool StageConnection::open(const std::string & host, std::uint16_t port, int io_timeout_ms) {
    close();
    sock_ = net_connect(host, port, io_timeout_ms);
    if (sock_ == kInvalidSocket) {
        return false;
    }
    if (io_timeout_ms > 0) {
        net_set_io_timeout(sock_, io_timeout_ms);
    }
    return true;
}

void StageConnection::close() {
    net_close(sock_);
    sock_ = kInvalidSocket;
}

bool StageConnection::send(const Frame & f) { return is_open() && send_frame(sock_, f); }

bool StageConnection::send_bytes(const std::string & bytes) {
    return is_open() && net_send_all(sock_, bytes.data(), bytes.size());
}

ReadStatus StageConnection::receive(Frame * out) {
    if (!is_open()) {
        return ReadStatus::closed;
    }
    SocketSource source(sock_);
    const char * error = nullptr;
    const ReadStatus status = read_frame(source, out, &error);
    if (status != ReadStatus::frame) {
        close();
    }
    return status;
}
