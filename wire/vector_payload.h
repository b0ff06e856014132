// The vector payload of FEED and of a non-tail stage's OUT: the position
// (8 bytes) and the float count (4 bytes) big-endian, then the floats
// little-endian (as they lie in memory on the hosts we build for; a
// big-endian host swaps them here).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr std::size_t kVectorHeaderSize = 12;

// A FEED of several positions is kept to this many bytes on the wire, frame
// header included: the stage must receive a whole frame within its frame
// deadline (10 s unless set), which 1 MiB meets on any link of 0.84 Mbit/s or
// more; a frame of the 16 MiB a payload may hold would need 13.4 Mbit/s.
constexpr std::size_t kMaxBatchedFeedFrame = 1 << 20;

// The most positions of `width` floats one FEED may carry within that bound;
// at least 1, since a single position always goes as a FEED of its own.
std::size_t feed_positions_within_frame_bound(std::int32_t width);

std::string make_vector_payload(std::uint64_t position, const float * values, std::size_t count);

// A vector payload filled in place: the caller writes the count floats to
// values() (the engine's output, say) and take() answers the payload. On a
// little-endian host they go straight into the payload's bytes, with no copy;
// elsewhere they are staged and swapped into wire order by take().
class VectorPayloadWriter {
public:
    VectorPayloadWriter(std::uint64_t position, std::size_t count);
    float * values();
    std::string take();

private:
    std::string payload_;
    std::vector<float> staged_; // big-endian hosts only
    std::size_t count_;
};

// The payload of a batched FEED: the single payloads [first, first + n) of
// consecutive positions, under the first one's position, their vectors joined.
std::string join_vector_payloads(const std::vector<std::string> & payloads, std::size_t first, std::size_t n);

// On a connection that agreed to "batch_no_token", the top bit of a FEED's
// count says that the tail need not draw a token after it (a prompt chunk
// before the last); the count is the bits below. Counts never reach it: a
// payload holds at most 4 Mi floats.
constexpr std::uint32_t kNoTokenMark = 0x80000000u;
bool has_no_token_mark(const std::string & payload);
// Sets or clears the mark of a payload at least a header long.
void set_no_token_mark(std::string * payload, bool marked);

// The float count the header announces; 0 when the payload is shorter than a header.
std::uint64_t vector_payload_count(const std::string & payload);

// False when the payload is shorter than its header or its length disagrees
// with the count.
bool read_vector_payload(const std::string & payload, std::uint64_t * position, std::vector<float> * values);

// A vector payload's floats in this host's order, for reading. They are read
// in place where the host keeps floats as the wire does (little-endian) and
// they lie on a float boundary; otherwise they are copied (and swapped) into
// `copied`, which `values` then points into. Valid while the payload is.
struct VectorView {
    std::uint64_t position = 0;
    std::size_t count = 0;
    const float * values = nullptr;
    std::vector<float> copied;

    VectorView() = default;
    VectorView(VectorView &&) = default; // a moved vector keeps its buffer
    VectorView(const VectorView &) = delete;
    VectorView & operator=(const VectorView &) = delete;
};
// Whether none of the values is a NaN or an infinity. One pass over their
// bits with no early exit, which the compiler vectorises: a test per value
// that stops at the first bad one took three times as long on 4096 floats.
bool all_finite(const float * values, std::size_t count);

// False as read_vector_payload. With `marked`, the count's kNoTokenMark bit
// is the mark, not part of the count.
bool view_vector_payload(const std::string & payload, bool marked, VectorView * view);
