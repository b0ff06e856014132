// A small seeded generator, so the same seed gives the same weights on
// every machine: integer mixing and plain float arithmetic only, no libm.
#pragma once

#include <cstdint>
#include <string>

class SplitMix64 {
public:
    explicit SplitMix64(uint64_t seed) : state_(seed) {}

    uint64_t next() {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }

    // uniform in [0, 1)
    double uniform() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }

    // Sum of four uniforms, centred and scaled to unit variance: close
    // enough to a normal for random weights.
    double normalish() {
        const double s = uniform() + uniform() + uniform() + uniform() - 2.0;
        return s * 1.7320508075688772;  // sqrt(3)
    }

private:
    uint64_t state_;
};

// One independent stream per tensor, from the model seed and the tensor
// name, so a tensor's values do not depend on the order tensors are made.
inline uint64_t tensor_seed(uint64_t seed, const std::string & name) {
    uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
    for (unsigned char c : name) {
        h = (h ^ c) * 0x100000001b3ull;
    }
    SplitMix64 mix(seed ^ h);
    return mix.next();
}
