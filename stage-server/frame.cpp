#include "frame.h"

#include <cstring>

const char * const kMalformedHeader = "malformed frame header";
const char * const kTruncatedFrame = "truncated frame";

void put_be64(unsigned char * p, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<unsigned char>(v & 0xff);
        v >>= 8;
    }
}

void put_be32(unsigned char * p, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) {
        p[i] = static_cast<unsigned char>(v & 0xff);
        v >>= 8;
    }
}

std::uint64_t get_be64(const unsigned char * p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

std::uint32_t get_be32(const unsigned char * p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

enum class Fill { full, closed_at_start, closed, failed, timed_out };

// Receives exactly len bytes, asking each time for what is still missing.
static Fill receive_exactly(ByteSource & src, unsigned char * buf, std::size_t len) {
    std::size_t got = 0;
    while (got < len) {
        std::ptrdiff_t n = src.receive(buf + got, len - got);
        if (n == kNetInterrupted) {
            continue;
        }
        if (n == kNetTimedOut) {
            return Fill::timed_out;
        }
        if (n == kNetClosed) {
            return got == 0 ? Fill::closed_at_start : Fill::closed;
        }
        if (n < 0) {
            return Fill::failed;
        }
        got += static_cast<std::size_t>(n);
    }
    return Fill::full;
}

static bool header_is_valid(const unsigned char * h) {
    const bool reserved_zero = h[6] == 0 && h[7] == 0 && h[28] == 0 && h[29] == 0 && h[30] == 0 && h[31] == 0;
    return std::memcmp(h, "FDSP", 4) == 0 && h[4] == 1 && h[5] >= FRAME_HELLO && h[5] <= FRAME_TRUNCATE_ACK &&
           reserved_zero && get_be64(h + 20) <= kMaxPayload;
}

ReadStatus read_frame(ByteSource & src, Frame * out, const char ** error) {
    unsigned char h[kFrameHeaderSize];
    switch (receive_exactly(src, h, sizeof h)) {
    case Fill::full:
        break;
    case Fill::closed_at_start:
        return ReadStatus::closed;
    case Fill::timed_out:
        return ReadStatus::timed_out;
    case Fill::closed:
    case Fill::failed:
        *error = kTruncatedFrame;
        return ReadStatus::failed;
    }
    if (!header_is_valid(h)) {
        *error = kMalformedHeader;
        return ReadStatus::failed;
    }
    out->type = h[5];
    out->session_id = get_be64(h + 8);
    out->sequence = get_be32(h + 16);
    out->payload.assign(static_cast<std::size_t>(get_be64(h + 20)), '\0');
    if (out->payload.empty()) {
        return ReadStatus::frame;
    }
    switch (receive_exactly(src, reinterpret_cast<unsigned char *>(&out->payload[0]), out->payload.size())) {
    case Fill::full:
        return ReadStatus::frame;
    case Fill::timed_out:
        return ReadStatus::timed_out;
    default:
        *error = kTruncatedFrame;
        return ReadStatus::failed;
    }
}

std::string encode_frame(const Frame & f) {
    std::string wire(kFrameHeaderSize + f.payload.size(), '\0');
    unsigned char * h = reinterpret_cast<unsigned char *>(&wire[0]);
    std::memcpy(h, "FDSP", 4);
    h[4] = 1;
    h[5] = f.type;
    put_be64(h + 8, f.session_id);
    put_be32(h + 16, static_cast<std::uint32_t>(f.sequence));
    put_be64(h + 20, f.payload.size());
    if (!f.payload.empty()) {
        std::memcpy(h + kFrameHeaderSize, f.payload.data(), f.payload.size());
    }
    return wire;
}

bool send_frame(Socket s, const Frame & f) {
    const std::string wire = encode_frame(f);
    return net_send_all(s, wire.data(), wire.size());
}
