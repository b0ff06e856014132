/*
 * Computes SHA-256 over input arriving in pieces of any size, and over whole files. update
 * compresses full 64-byte blocks into the chaining words and holds the remainder in block;
 * finish_hex pads that remainder and prints the words. Between updates fill stays below 64.
 */
#include "sha256.h"
#include "files/utf8_path.h"

#include <cstdio>
#include <cstring>
#include <memory>

static const std::uint32_t kInitialWords[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

Sha256::Sha256(Sha256Compress impl) : compress_blocks(impl) {
    std::memcpy(words, kInitialWords, sizeof words);
}

void Sha256::update(const void * data, std::size_t count) {
    const unsigned char * p = static_cast<const unsigned char *>(data);
    total += count;
    if (fill > 0) {
        // With 60 bytes held and 10 arriving, 4 complete the block and 6 go on below.
        const std::size_t take = count < 64 - fill ? count : static_cast<std::size_t>(64 - fill);
        std::memcpy(block + fill, p, take);
        fill += take;
        p += take;
        count -= take;
        if (fill < 64) {
            return;
        }
        compress(block);
        fill = 0;
    }
    // Whole blocks straight from the input, without copying them.
    if (count >= 64) {
        compress_blocks(words, p, count / 64);
        p += count / 64 * 64;
        count %= 64;
    }
    std::memcpy(block, p, count);
    fill = count;
}

std::string Sha256::finish_hex() {
    const std::uint64_t bits = total * 8;
    block[fill++] = 0x80;
    // The bit length needs bytes 56 to 63. With 56 bytes held, the marker makes fill 57, so this
    // block is zero-filled and compressed, and the length goes into another.
    if (fill > 56) {
        std::memset(block + fill, 0, 64 - fill);
        compress(block);
        fill = 0;
    }
    std::memset(block + fill, 0, 56 - fill);
    for (int i = 0; i < 8; ++i) {
        block[56 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    }
    compress(block);
    fill = 0;

    char hex[65];
    for (int i = 0; i < 8; ++i) {
        // Each terminator is overwritten by the next word; the last lands in hex[64].
        std::snprintf(hex + 8 * i, 9, "%08x", words[i]);
    }
    return std::string(hex, 64);
}

std::string sha256_file_hex(const std::string & path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> f(fopen_utf8(path, "rb"), std::fclose);
    if (!f) {
        return std::string();
    }
    std::unique_ptr<unsigned char[]> buf(new unsigned char[65536]);
    Sha256 h;
    std::size_t n;
    while ((n = std::fread(buf.get(), 1, 65536, f.get())) > 0) {
        h.update(buf.get(), n);
    }
    // fread returns 0 at the end and on an error alike; ferror tells them apart.
    if (std::ferror(f.get())) {
        return std::string();
    }
    return h.finish_hex();
}
