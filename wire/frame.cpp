/*
 * Reads frames from a byte source and encodes them for sending. read_frame collects the fixed-size
 * header, has header_is_valid judge it, and only then sizes the payload from the length field and
 * fills it through the same receive_exactly loop. In the other direction, send_frame hands the
 * header and payload from encode_frame to net_send_all as one buffer. Both directions use the same
 * header offsets.
 */
#include "frame.h"

#include "byte_order.h"

#include <cstring>

const char * const kMalformedHeader = "malformed frame header";
const char * const kTruncatedFrame = "truncated frame";

static const char kFrameMagic[4] = {'F', 'D', 'S', 'P'};

Frame make_frame(std::uint8_t type, std::uint64_t session_id, std::uint64_t sequence, std::string payload) {
    Frame f;
    f.type = type;
    f.session_id = session_id;
    f.sequence = sequence;
    f.payload = std::move(payload);
    return f;
}

// closed_at_start is kept apart from closed because an end between frames is an ordinary close to
// read_frame, while an end inside a header is a truncated frame.
enum class Fill { full, closed_at_start, closed, failed, timed_out };

// Receives exactly len bytes, asking each time for what is still missing.
static Fill receive_exactly(ByteSource & src, unsigned char * buf, std::size_t len) {
    std::size_t got = 0;
    while (got < len) {
        std::ptrdiff_t n = src.receive(buf + got, len - got);
        // An interrupted call adds nothing to got, so the same request is simply made again.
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

static bool all_zero(const unsigned char * p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

// The reserved runs are bytes 6 to 7 and 28 to 31, each measured up to the next field or the
// header's end. A frame type added after FRAME_TRUNCATE_ACK must also move the upper bound here,
// or its frames are refused.
static bool header_is_valid(const unsigned char * h) {
    const bool reserved_zero = all_zero(h + kHeaderReservedLow, kHeaderSessionId - kHeaderReservedLow) &&
                               all_zero(h + kHeaderReservedHigh, kFrameHeaderSize - kHeaderReservedHigh);
    const std::uint8_t type = h[kHeaderType];
    return std::memcmp(h + kHeaderMagic, kFrameMagic, sizeof kFrameMagic) == 0 && h[kHeaderVersion] == kFrameVersion &&
           type >= FRAME_HELLO && type <= FRAME_TRUNCATE_ACK && reserved_zero &&
           get_be64(h + kHeaderPayloadLength) <= kMaxPayload;
}

// Sets *error only when it returns failed. out stays untouched until the header passes, but may be
// partly filled if the payload then fails or times out.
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
    out->type = h[kHeaderType];
    out->session_id = get_be64(h + kHeaderSessionId);
    out->sequence = get_be32(h + kHeaderSequence);
    // header_is_valid has already held the length to kMaxPayload, so a peer cannot make this
    // allocate more than 16 MiB.
    out->payload.assign(static_cast<std::size_t>(get_be64(h + kHeaderPayloadLength)), '\0');
    if (out->payload.empty()) {
        return ReadStatus::frame;
    }
    switch (receive_exactly(src, reinterpret_cast<unsigned char *>(&out->payload[0]), out->payload.size())) {
    case Fill::full:
        return ReadStatus::frame;
    case Fill::timed_out:
        return ReadStatus::timed_out;
    // Here even a close before the first byte is a truncation, because the header announced a
    // payload.
    default:
        *error = kTruncatedFrame;
        return ReadStatus::failed;
    }
}

void encode_frame_header(std::uint8_t type, std::uint64_t session_id, std::uint64_t sequence,
                         std::uint64_t payload_length, unsigned char * h) {
    // Clearing first fills both reserved runs with the zeros that header_is_valid demands.
    std::memset(h, 0, kFrameHeaderSize);
    std::memcpy(h + kHeaderMagic, kFrameMagic, sizeof kFrameMagic);
    h[kHeaderVersion] = kFrameVersion;
    h[kHeaderType] = type;
    put_be64(h + kHeaderSessionId, session_id);
    // Only the low 32 bits are sent: sequence 0x100000001 arrives as 1.
    put_be32(h + kHeaderSequence, static_cast<std::uint32_t>(sequence));
    // The length is not compared with kMaxPayload here; read_frame refuses a larger one, so
    // callers must stay within it.
    put_be64(h + kHeaderPayloadLength, payload_length);
}

std::string encode_frame(const Frame & f) {
    std::string wire(kFrameHeaderSize + f.payload.size(), '\0');
    unsigned char * h = reinterpret_cast<unsigned char *>(&wire[0]);
    encode_frame_header(f.type, f.session_id, f.sequence, f.payload.size(), h);
    if (!f.payload.empty()) {
        std::memcpy(h + kFrameHeaderSize, f.payload.data(), f.payload.size());
    }
    return wire;
}

bool send_frame(Socket s, const Frame & f) {
    const std::string wire = encode_frame(f);
    return net_send_all(s, wire.data(), wire.size());
}
