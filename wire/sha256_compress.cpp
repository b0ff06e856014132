// The SHA-256 compression function: portable form and x86 SHA extensions.
#include "sha256.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define QOR_SHA_X86 1
#endif

// Entry i belongs to round i. The SHA-extension path loads entries 4i to 4i+3 as one vector, so
// the order must not change.
static const std::uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must lie between 1 and 31: with 0 the left shift would be by 32, which is undefined for a
// 32-bit value.
static inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void sha256_compress_portable(std::uint32_t words[8], const unsigned char * blocks, std::size_t count) {
    for (; count > 0; --count, blocks += 64) {
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            const unsigned char * p = blocks + 4 * i;
            // Message words are big-endian whatever the host: bytes 61 62 63 80 (hex) give
            // 0x61626380.
            w[i] = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
        }
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = words[0], b = words[1], c = words[2], d = words[3];
        std::uint32_t e = words[4], f = words[5], g = words[6], h = words[7];
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t S1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
            const std::uint32_t ch = (e & f) ^ (~e & g);
            const std::uint32_t t1 = h + S1 + ch + K[i] + w[i];
            const std::uint32_t S0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
            const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
            const std::uint32_t t2 = S0 + maj;
            // The order matters: each variable must be read before it is overwritten, so e is
            // computed from d before d becomes c, and a is set last.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        words[0] += a;
        words[1] += b;
        words[2] += c;
        words[3] += d;
        words[4] += e;
        words[5] += f;
        words[6] += g;
        words[7] += h;
    }
}

#ifdef QOR_SHA_X86

bool sha256_cpu_has_sha_ext() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) {
        return false;
    }
    // Taken before the second query, which overwrites c. All three features are required because
    // sha256_compress_sha_ext is built with them and would hit an illegal instruction on a CPU
    // lacking them.
    const bool ssse3 = (c >> 9) & 1, sse41 = (c >> 19) & 1;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
        return false;
    }
    const bool sha = (b >> 29) & 1;
    return ssse3 && sse41 && sha;
}

// Four rounds at a time with sha256rnds2; the message schedule of the next
// groups is advanced with sha256msg1/msg2 in the same pass.
__attribute__((target("sha,sse4.1,ssse3"))) void sha256_compress_sha_ext(std::uint32_t words[8],
                                                                           const unsigned char * blocks,
                                                                           std::size_t count) {
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&words[0]));
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&words[4]));
    // The round instruction takes the state as ABEF and CDGH, not ABCD and EFGH. These shuffles
    // order the lanes so that one align and one blend can regroup them.
    tmp = _mm_shuffle_epi32(tmp, 0xB1);
    state1 = _mm_shuffle_epi32(state1, 0x1B);
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8); // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);      // CDGH

    for (; count > 0; --count, blocks += 64) {
        const __m128i abef_save = state0;
        const __m128i cdgh_save = state1;
        __m128i msg[4];
#pragma GCC unroll 16
        // Pass i does rounds 4i to 4i+3. msg is a ring: msg[i % 4] holds this pass's words while
        // other slots are being turned into later groups.
        for (int i = 0; i < 16; ++i) {
            if (i < 4) {
                msg[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(blocks + 16 * i)),
                                          byte_swap);
            }
            __m128i m = _mm_add_epi32(msg[i % 4], _mm_loadu_si128(reinterpret_cast<const __m128i *>(&K[4 * i])));
            // This does two rounds with the low two words of m and returns the new ABEF; the old
            // ABEF then serves as CDGH. So state0 and state1 swap roles here and swap back at the
            // second call.
            state1 = _mm_sha256rnds2_epu32(state1, state0, m);
            // Finishes the words for pass i + 1. At i = 3 the align picks w[9] to w[12], the words
            // seven back from w[16] to w[19]. This must come before the msg1 step below, which
            // overwrites the slot the align reads.
            if (i >= 3 && i <= 14) {
                __m128i &next = msg[(i + 1) % 4];
                next = _mm_add_epi32(next, _mm_alignr_epi8(msg[i % 4], msg[(i + 3) % 4], 4));
                next = _mm_sha256msg2_epu32(next, msg[i % 4]);
            }
            m = _mm_shuffle_epi32(m, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, m);
            // Starts the words for pass i + 3 in the slot of pass i - 1, whose plain values are no
            // longer needed. At i = 12 that is the last group, w[60] to w[63].
            if (i >= 1 && i <= 12) {
                msg[(i + 3) % 4] = _mm_sha256msg1_epu32(msg[(i + 3) % 4], msg[i % 4]);
            }
        }
        state0 = _mm_add_epi32(state0, abef_save);
        state1 = _mm_add_epi32(state1, cdgh_save);
    }

    tmp = _mm_shuffle_epi32(state0, 0x1B);       // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);    // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0); // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);    // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i *>(&words[0]), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(&words[4]), state1);
}

#else

bool sha256_cpu_has_sha_ext() { return false; }

void sha256_compress_sha_ext(std::uint32_t words[8], const unsigned char * blocks, std::size_t count) {
    sha256_compress_portable(words, blocks, count);
}

#endif

Sha256Compress sha256_best_compress() {
    // Initialised once, on the first call, so later calls return the same pointer without querying
    // the CPU again.
    static const Sha256Compress best = sha256_cpu_has_sha_ext() ? sha256_compress_sha_ext : sha256_compress_portable;
    return best;
}
