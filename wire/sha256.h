// SHA-256 (FIPS 180-4): the model file digest named in the ready line and
// required in HELLO.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Compression of whole 64-byte blocks into the chaining value.
using Sha256Compress = void (*)(std::uint32_t words[8], const unsigned char * blocks, std::size_t count);

void sha256_compress_portable(std::uint32_t words[8], const unsigned char * blocks, std::size_t count);
// x86 SHA extensions; call only when sha256_cpu_has_sha_ext() is true.
void sha256_compress_sha_ext(std::uint32_t words[8], const unsigned char * blocks, std::size_t count);
bool sha256_cpu_has_sha_ext();
// The fastest compression this CPU offers.
Sha256Compress sha256_best_compress();

struct Sha256 {
    std::uint32_t words[8];
    std::uint64_t total = 0;
    unsigned char block[64];
    std::uint64_t fill = 0;
    Sha256Compress compress_blocks; // the implementation in use

    explicit Sha256(Sha256Compress impl = sha256_best_compress());

    void update(const void * data, std::size_t count);
    void compress(const unsigned char * one_block) { compress_blocks(words, one_block, 1); }
    // Pads, completes the last block and returns the 64-character lowercase
    // hexadecimal digest. The hasher is spent afterwards.
    std::string finish_hex();
};

// The digest of a whole file, or the empty text when it cannot be opened or
// a read fails part way (a partial file must not pass for the model).
std::string sha256_file_hex(const std::string & path);
