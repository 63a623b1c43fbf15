// SipHash against published values: SipHash-2-4 under the key 00 01 .. 0f
// (the algorithm paper's worked example and the first reference vector),
// then SipHash-1-3 under the zero key of bytes 00 01 .. n-1 for n = 0..64,
// one value a line, for the caller to compare with CPython's own hash of
// those bytes under PYTHONHASHSEED=0.

#include <cstdint>
#include <cstdio>

#include "util/siphash.hpp"

int main() {
    using tallyrank::siphash;
    using tallyrank::SipKey;
    unsigned char bytes[64];
    for (int i = 0; i < 64; ++i) {
        bytes[i] = static_cast<unsigned char>(i);
    }
    const SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
    int failures = 0;
    if (siphash<2, 4>(key, bytes, 15) != 0xa129ca6149be45e5ULL) {
        std::printf("SipHash-2-4 of 15 bytes is wrong\n");
        ++failures;
    }
    if (siphash<2, 4>(key, bytes, 0) != 0x726fdb47dd0e0e31ULL) {
        std::printf("SipHash-2-4 of no bytes is wrong\n");
        ++failures;
    }
    for (int n = 0; n <= 64; ++n) {
        std::printf("%d %llu\n", n,
                    static_cast<unsigned long long>(siphash<1, 3>(SipKey{}, bytes, n)));
    }
    return failures;
}
