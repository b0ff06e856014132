// Frames of the stage protocol: a 32-byte "FDSP" header and a payload.
#pragma once

#include "net.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Requests and their replies side by side; REFUSED answers any request.
enum FrameType : std::uint8_t {
    FRAME_HELLO = 1, FRAME_HELLO_ACK = 2,
    FRAME_OPEN = 3, FRAME_OPEN_ACK = 4,
    FRAME_FEED = 5, FRAME_OUT = 6,
    FRAME_DONE = 7,
    FRAME_RESUME = 8, FRAME_RESUME_ACK = 9,
    FRAME_REFUSED = 10,
    FRAME_TRUNCATE = 11, FRAME_TRUNCATE_ACK = 12,
};

// The header's fields by byte offset, numbers big-endian. Both reserved
// runs must be zero.
constexpr std::size_t kFrameHeaderSize = 32;
constexpr std::size_t kHeaderMagic = 0;           // 4 bytes "FDSP"
constexpr std::size_t kHeaderVersion = 4;         // 1 byte, kFrameVersion
constexpr std::size_t kHeaderType = 5;            // 1 byte, a FrameType
constexpr std::size_t kHeaderReservedLow = 6;     // 2 bytes
constexpr std::size_t kHeaderSessionId = 8;       // 8 bytes
constexpr std::size_t kHeaderSequence = 16;       // 4 bytes: the sequence's low 32 bits
constexpr std::size_t kHeaderPayloadLength = 20;  // 8 bytes
constexpr std::size_t kHeaderReservedHigh = 28;   // 4 bytes

constexpr std::uint8_t kFrameVersion = 1;
constexpr std::uint64_t kMaxPayload = 16777216; // 0x1000000

struct Frame {
    std::uint8_t type = 0;
    std::uint64_t session_id = 0;
    std::uint64_t sequence = 0; // only the low 32 bits travel
    std::string payload;
};

// The one way to build a frame, for requests and replies alike.
Frame make_frame(std::uint8_t type, std::uint64_t session_id, std::uint64_t sequence, std::string payload);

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

// The 32 header bytes of a frame of that type and payload length.
void encode_frame_header(std::uint8_t type, std::uint64_t session_id, std::uint64_t sequence,
                         std::uint64_t payload_length, unsigned char * header);

// The wire bytes of a frame: header then payload.
std::string encode_frame(const Frame & f);

// True when every byte of the frame was handed to the socket.
bool send_frame(Socket s, const Frame & f);
