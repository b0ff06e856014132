// Frames of the stage protocol: a 32-byte "FDSP" header and a payload.
#pragma once

#include "net.h"

#include <cstddef>
#include <cstdint>
#include <string>

enum FrameType : std::uint8_t {
    FRAME_HELLO = 1,
    FRAME_HELLO_ACK = 2,
    FRAME_OPEN = 3,
    FRAME_OPEN_ACK = 4,
    FRAME_FEED = 5,
    FRAME_OUT = 6,
    FRAME_DONE = 7,
    FRAME_RESUME = 8,
    FRAME_RESUME_ACK = 9,
    FRAME_REFUSED = 10,
    FRAME_TRUNCATE = 11,
    FRAME_TRUNCATE_ACK = 12,
};

constexpr std::size_t kFrameHeaderSize = 32;
constexpr std::uint64_t kMaxPayload = 16777216; // 0x1000000

struct Frame {
    std::uint8_t type = 0;
    std::uint64_t session_id = 0;
    std::uint64_t sequence = 0; // only the low 32 bits travel
    std::string payload;
};

// Where frames are read from: one receive call at a time, answering a byte
// count or one of the kNet* results of net.h.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::ptrdiff_t receive(void * buf, std::size_t len) = 0;
};

class SocketSource : public ByteSource {
public:
    explicit SocketSource(Socket s) : sock_(s) {}
    std::ptrdiff_t receive(void * buf, std::size_t len) override { return net_recv(sock_, buf, len); }

private:
    Socket sock_;
};

enum class ReadStatus {
    frame,     // a frame was read
    closed,    // the peer closed before a header began
    failed,    // framing failure; the message says which
    timed_out, // a receive timeout ran out (only with one set on the socket)
};

extern const char * const kMalformedHeader; // "malformed frame header"
extern const char * const kTruncatedFrame;  // "truncated frame"

// Reads one frame. On ReadStatus::failed, *error is kMalformedHeader or
// kTruncatedFrame.
ReadStatus read_frame(ByteSource & src, Frame * out, const char ** error);

// The wire bytes of a frame: header then payload.
std::string encode_frame(const Frame & f);

// True when every byte of the frame was handed to the socket.
bool send_frame(Socket s, const Frame & f);

// Big-endian helpers shared by frames and vector payloads.
void put_be64(unsigned char * p, std::uint64_t v);
void put_be32(unsigned char * p, std::uint32_t v);
std::uint64_t get_be64(const unsigned char * p);
std::uint32_t get_be32(const unsigned char * p);
