// Big-endian numbers, as frame headers and vector payloads carry them.
#pragma once

#include <cstdint>

void put_be64(unsigned char * p, std::uint64_t v);
void put_be32(unsigned char * p, std::uint32_t v);
std::uint64_t get_be64(const unsigned char * p);
std::uint32_t get_be32(const unsigned char * p);
