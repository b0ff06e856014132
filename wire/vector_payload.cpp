/*
 * Builds, joins, marks and parses byte strings made of a 12-byte header and little-endian floats.
 * A payload is made in one call from existing values, or through VectorPayloadWriter, where the
 * caller fills values() and then calls take(). On the reading side view_vector_payload checks the
 * length against the count, and read_vector_payload copies out of the view it gives. The writer
 * and the view use the shared copy routine only when the floats cannot be used in place.
 */
#include "vector_payload.h"

#include "byte_order.h"
#include "frame.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace {

constexpr std::size_t kPositionAt = 0; // 8 bytes
constexpr std::size_t kCountAt = 8;    // 4 bytes

const unsigned char * bytes(const std::string & s) { return reinterpret_cast<const unsigned char *>(s.data()); }

// Whether floats lie in memory as the wire carries them, little-endian.
bool host_is_little_endian() {
    const std::uint32_t probe = 1;
    unsigned char first = 0;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

// Copies count floats between host order and wire order; on a big-endian
// host each one's four bytes are reversed (the same step both ways).
void copy_floats_swapped_if_needed(const void * from, void * to, std::size_t count) {
    // An empty vector's data() may be null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (count == 0) {
        return;
    }
    std::memcpy(to, from, 4 * count);
    if (!host_is_little_endian()) {
        unsigned char * b = static_cast<unsigned char *>(to);
        for (std::size_t i = 0; i < count; ++i, b += 4) {
            std::swap(b[0], b[3]);
            std::swap(b[1], b[2]);
        }
    }
}

void put_vector_header(std::string * payload, std::uint64_t position, std::size_t count) {
    unsigned char * b = reinterpret_cast<unsigned char *>(&(*payload)[0]);
    put_be64(b + kPositionAt, position);
    put_be32(b + kCountAt, static_cast<std::uint32_t>(count));
}

} // namespace

std::string make_vector_payload(std::uint64_t position, const float * values, std::size_t count) {
    std::string p(kVectorHeaderSize + 4 * count, '\0');
    put_vector_header(&p, position, count);
    copy_floats_swapped_if_needed(values, &p[kVectorHeaderSize], count);
    return p;
}

VectorPayloadWriter::VectorPayloadWriter(std::uint64_t position, std::size_t count)
    : payload_(kVectorHeaderSize + 4 * count, '\0'), count_(count) {
    put_vector_header(&payload_, position, count);
    // Writing in place also needs the float area to lie on a float boundary, so a little-endian
    // host can end up staging too. values() and take() tell the two cases apart by whether staged_
    // is empty.
    const bool in_place = host_is_little_endian() &&
                          reinterpret_cast<std::uintptr_t>(payload_.data() + kVectorHeaderSize) % alignof(float) == 0;
    if (!in_place) {
        staged_.resize(count);
    }
}

float * VectorPayloadWriter::values() {
    return staged_.empty() ? reinterpret_cast<float *>(&payload_[kVectorHeaderSize]) : staged_.data();
}

// Call once, after the values are written: the payload is moved out, so pointers from values()
// must not be used afterwards.
std::string VectorPayloadWriter::take() {
    if (!staged_.empty()) {
        copy_floats_swapped_if_needed(staged_.data(), &payload_[kVectorHeaderSize], count_);
        staged_.clear();
    }
    return std::move(payload_);
}

std::size_t feed_positions_within_frame_bound(std::int32_t width) {
    // A width of 0 or less counts as 1, which avoids dividing by zero. At width 4096 a position
    // takes 16384 bytes; 64 of them would fill the 1 MiB alone, so the headers keep the answer
    // below 64.
    const std::uint64_t per_position = 4 * static_cast<std::uint64_t>(std::max<std::int32_t>(width, 1));
    const std::uint64_t room = kMaxBatchedFeedFrame - kFrameHeaderSize - kVectorHeaderSize;
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, room / per_position));
}

// Needs n of at least 1 and payloads no shorter than a header, since the size subtraction is
// unsigned. The count comes from the lengths, so a mark on an input is not carried over: three
// payloads of 20 bytes give 6 floats in 36 bytes.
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

bool view_vector_payload(const std::string & payload, bool marked, VectorView * view) {
    if (payload.size() < kVectorHeaderSize) {
        return false;
    }
    // Without marked, a set top bit stays in the count, and the length test then rejects a payload
    // of ordinary size. The 64-bit type keeps 4 * count from wrapping.
    const std::uint64_t count = vector_payload_count(payload) & (marked ? ~std::uint64_t(kNoTokenMark) : ~std::uint64_t(0));
    if (payload.size() != kVectorHeaderSize + 4 * count) {
        return false;
    }
    view->position = get_be64(bytes(payload) + kPositionAt);
    view->count = static_cast<std::size_t>(count);
    const unsigned char * floats = bytes(payload) + kVectorHeaderSize;
    if (host_is_little_endian() && reinterpret_cast<std::uintptr_t>(floats) % alignof(float) == 0) {
        view->values = reinterpret_cast<const float *>(floats);
        return true;
    }
    view->copied.resize(view->count);
    copy_floats_swapped_if_needed(floats, view->copied.data(), view->count);
    view->values = view->copied.data();
    return true;
}

bool all_finite(const float * values, std::size_t count) {
    // the exponent's bits plus its lowest bit carry into the top bit exactly
    // when they are all set
    std::uint32_t carried = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, values + i, sizeof bits);
        // Infinity and NaN give 0x7f800000 + 0x00800000 = 0x80000000, while 1.0f gives 0x40000000.
        // The mask drops the sign bit, so a negative value cannot set the top bit by itself.
        carried |= (bits & 0x7f800000u) + 0x00800000u;
    }
    return (carried & 0x80000000u) == 0;
}

bool read_vector_payload(const std::string & payload, std::uint64_t * position, std::vector<float> * values) {
    VectorView view;
    if (!view_vector_payload(payload, false, &view)) {
        return false;
    }
    *position = view.position;
    // Copied because the view, and any buffer it owns, ends with this call. On failure neither
    // output has been touched.
    values->assign(view.values, view.values + view.count);
    return true;
}
