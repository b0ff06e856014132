// The vector payload of FEED and of a non-tail stage's OUT: the position
// (8 bytes) and the float count (4 bytes) big-endian, then the floats
// little-endian, as they lie in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr std::size_t kVectorHeaderSize = 12;

std::string make_vector_payload(std::uint64_t position, const float * values, std::size_t count);

// The payload of a batched FEED: the single payloads [first, first + n) of
// consecutive positions, under the first one's position, their vectors joined.
std::string join_vector_payloads(const std::vector<std::string> & payloads, std::size_t first, std::size_t n);

// The float count the header announces; 0 when the payload is shorter than a header.
std::uint64_t vector_payload_count(const std::string & payload);

// False when the payload is shorter than its header or its length disagrees
// with the count.
bool read_vector_payload(const std::string & payload, std::uint64_t * position, std::vector<float> * values);
