#include "vector_payload.h"

#include "byte_order.h"
#include "frame.h"

#include <algorithm>

#include <cstring>

namespace {

constexpr std::size_t kPositionAt = 0; // 8 bytes
constexpr std::size_t kCountAt = 8;    // 4 bytes

const unsigned char * bytes(const std::string & s) { return reinterpret_cast<const unsigned char *>(s.data()); }

} // namespace

std::string make_vector_payload(std::uint64_t position, const float * values, std::size_t count) {
    std::string p(kVectorHeaderSize + 4 * count, '\0');
    unsigned char * b = reinterpret_cast<unsigned char *>(&p[0]);
    put_be64(b + kPositionAt, position);
    put_be32(b + kCountAt, static_cast<std::uint32_t>(count));
    if (count > 0) {
        std::memcpy(b + kVectorHeaderSize, values, 4 * count);
    }
    return p;
}

std::size_t feed_positions_within_frame_bound(std::int32_t width) {
    const std::uint64_t per_position = 4 * static_cast<std::uint64_t>(std::max<std::int32_t>(width, 1));
    const std::uint64_t room = kMaxBatchedFeedFrame - kFrameHeaderSize - kVectorHeaderSize;
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, room / per_position));
}

std::string join_vector_payloads(const std::vector<std::string> & payloads, std::size_t first, std::size_t n) {
    std::size_t floats = 0;
    for (std::size_t i = first; i < first + n; ++i) {
        floats += (payloads[i].size() - kVectorHeaderSize) / 4;
    }
    std::string p(kVectorHeaderSize, '\0');
    p.reserve(kVectorHeaderSize + 4 * floats);
    std::memcpy(&p[kPositionAt], payloads[first].data() + kPositionAt, 8); // the first position
    put_be32(reinterpret_cast<unsigned char *>(&p[kCountAt]), static_cast<std::uint32_t>(floats));
    for (std::size_t i = first; i < first + n; ++i) {
        p.append(payloads[i], kVectorHeaderSize, std::string::npos);
    }
    return p;
}

bool has_no_token_mark(const std::string & payload) {
    return payload.size() >= kVectorHeaderSize && (get_be32(bytes(payload) + kCountAt) & kNoTokenMark) != 0;
}

void set_no_token_mark(std::string * payload, bool marked) {
    unsigned char * count = reinterpret_cast<unsigned char *>(&(*payload)[kCountAt]);
    const std::uint32_t bare = get_be32(count) & ~kNoTokenMark;
    put_be32(count, marked ? bare | kNoTokenMark : bare);
}

std::uint64_t vector_payload_count(const std::string & payload) {
    return payload.size() < kVectorHeaderSize ? 0 : get_be32(bytes(payload) + kCountAt);
}

bool read_vector_payload(const std::string & payload, std::uint64_t * position, std::vector<float> * values) {
    if (payload.size() < kVectorHeaderSize) {
        return false;
    }
    const std::uint64_t count = vector_payload_count(payload);
    if (payload.size() != kVectorHeaderSize + 4 * count) {
        return false;
    }
    *position = get_be64(bytes(payload) + kPositionAt);
    values->resize(count);
    if (count > 0) {
        std::memcpy(values->data(), bytes(payload) + kVectorHeaderSize, 4 * count);
    }
    return true;
}
