#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string_view>

// getrandom came with glibc 2.25; a wheel built for an older glibc has
// std::random_device only
#if defined(__linux__) && __has_include(<sys/random.h>) && \
    (!defined(__GLIBC__) || __GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 25))
#include <sys/random.h>

#include <cerrno>
#define TALLYRANK_HAVE_GETRANDOM 1
#endif

namespace tallyrank {

/// A 128-bit SipHash key.
struct SipKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

namespace sip_detail {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline std::uint64_t load_le64(const unsigned char* p) {
    std::uint64_t x = 0;
    std::memcpy(&x, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    x = __builtin_bswap64(x);
#endif
    return x;
}

struct State {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }

    template <int C>
    void absorb(std::uint64_t m) {
        v3 ^= m;
        for (int i = 0; i < C; ++i) {
            round();
        }
        v0 ^= m;
    }
};

}  // namespace sip_detail

/// SipHash-C-D of the bytes [data, data + len) under key: C rounds per
/// 8-byte word, D rounds to finish. The word of the last 0 to 7 bytes
/// carries the length mod 256 in its top byte.
template <int C, int D>
inline std::uint64_t siphash(const SipKey& key, const void* data, std::size_t len) {
    sip_detail::State s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
                        key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
    const auto* p = static_cast<const unsigned char*>(data);
    const unsigned char* const end = p + (len & ~std::size_t{7});
    for (; p != end; p += 8) {
        s.absorb<C>(sip_detail::load_le64(p));
    }
    std::uint64_t last = static_cast<std::uint64_t>(len & 0xff) << 56;
    for (std::size_t i = 0, rest = len & 7; i < rest; ++i) {
        last |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    }
    s.absorb<C>(last);
    s.v2 ^= 0xff;
    for (int i = 0; i < D; ++i) {
        s.round();
    }
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

/// A key from the operating system's random source.
inline SipKey random_sip_key() {
    std::uint64_t words[2] = {0, 0};
    bool filled = false;
#ifdef TALLYRANK_HAVE_GETRANDOM
    auto* out = reinterpret_cast<unsigned char*>(words);
    std::size_t got = 0;
    while (got < sizeof words) {
        const auto n = ::getrandom(out + got, sizeof words - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            break;  // no getrandom in this kernel: try std::random_device
        }
    }
    filled = got == sizeof words;
#endif
    if (!filled) {
        std::random_device rd;
        for (auto& w : words) {
            w = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
        }
    }
    return {words[0], words[1]};
}

/// The key of this process, drawn on first use.
inline const SipKey& process_sip_key() {
    static const SipKey key = random_sip_key();
    return key;
}

/// The hash of a term in this process: SipHash-1-3 under the process key,
/// so that nobody who writes terms can predict where they land in a table.
inline std::uint64_t term_hash(std::string_view s) {
    return siphash<1, 3>(process_sip_key(), s.data(), s.size());
}

}  // namespace tallyrank
