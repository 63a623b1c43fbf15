/*
 * Reduces a run of bytes to a 64-bit value that depends on the bytes, their count and the seed.
 * hash() makes a State, feeds it once and reads it; a caller with data in pieces does the same
 * with several update() calls. Each update() passes full 32-byte blocks to the lanes and keeps the
 * remainder in a buffer, which digest() mixes in last. digest() changes no member, so more data
 * can follow it.
 */
#pragma once

// XXH64 (seed 0 by default), written from the published algorithm: four
// lanes over 32-byte stripes, then the tail, then the avalanche. One-shot
// and streaming forms give the same value.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tallyrank {
namespace xxh64 {

constexpr std::uint64_t P1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t P2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t P3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t P4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t P5 = 0x27D4EB2F165667C5ULL;

// r must be 1 to 63: at 0 the right shift would be by 64, which is undefined.
inline std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Copying with memcpy lets p have any alignment, as pieces may start anywhere.
inline std::uint64_t read64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);  // little-endian hosts only (checked where files are read)
    return v;
}

inline std::uint32_t read32(const unsigned char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline std::uint64_t round(std::uint64_t acc, std::uint64_t input) {
    acc += input * P2;
    acc = rotl(acc, 31);
    return acc * P1;
}

inline std::uint64_t merge(std::uint64_t acc, std::uint64_t v) {
    acc ^= round(0, v);
    return acc * P1 + P4;
}

/// The running state of a hash fed in pieces.
class State {
public:
    explicit State(std::uint64_t seed = 0)
        : v_{seed + P1 + P2, seed + P2, seed, seed - P1}, seed_(seed) {}

    void update(const void* data, std::size_t n) {
        if (n == 0) {
            return;  // data may be null
        }
        auto p = static_cast<const unsigned char*>(data);
        total_ += n;
        // Held bytes come before the new ones, so they are completed to a block first. With 20
        // held and 50 arriving, 12 fill the block; of the 38 left, 32 go straight to the lanes and
        // 6 are held.
        if (held_ > 0) {
            const std::size_t take = n < 32 - held_ ? n : 32 - held_;
            std::memcpy(buf_ + held_, p, take);
            held_ += take;
            p += take;
            n -= take;
            if (held_ < 32) {
                return;
            }
            stripes(buf_, 32);
            held_ = 0;
        }
        const std::size_t whole = n & ~std::size_t{31};
        stripes(p, whole);
        std::memcpy(buf_, p + whole, n - whole);
        held_ = n - whole;
    }

    std::uint64_t digest() const {
        std::uint64_t h;
        // Tests the total, not held_: after exactly 32 bytes nothing is held, yet the lanes carry
        // all the input.
        if (total_ >= 32) {
            h = rotl(v_[0], 1) + rotl(v_[1], 7) + rotl(v_[2], 12) + rotl(v_[3], 18);
            for (std::uint64_t v : v_) {
                h = merge(h, v);
            }
        } else {
            h = seed_ + P5;
        }
        h += total_;
        const unsigned char* p = buf_;
        std::size_t n = held_;
        // At most 31 bytes are held, taken as up to three words of 8, one of 4 and three single
        // bytes.
        for (; n >= 8; p += 8, n -= 8) {
            h ^= round(0, read64(p));
            h = rotl(h, 27) * P1 + P4;
        }
        if (n >= 4) {
            h ^= static_cast<std::uint64_t>(read32(p)) * P1;
            h = rotl(h, 23) * P2 + P3;
            p += 4;
            n -= 4;
        }
        for (; n > 0; ++p, --n) {
            h ^= *p * P5;
            h = rotl(h, 11) * P1;
        }
        h ^= h >> 33;
        h *= P2;
        h ^= h >> 29;
        h *= P3;
        h ^= h >> 32;
        return h;
    }

private:
    // n must be a multiple of 32, as each pass reads a full block; 0 leaves the lanes as they
    // were.
    void stripes(const unsigned char* p, std::size_t n) {
        std::uint64_t a = v_[0], b = v_[1], c = v_[2], d = v_[3];
        for (const unsigned char* end = p + n; p < end; p += 32) {
            a = round(a, read64(p));
            b = round(b, read64(p + 8));
            c = round(c, read64(p + 16));
            d = round(d, read64(p + 24));
        }
        v_[0] = a;
        v_[1] = b;
        v_[2] = c;
        v_[3] = d;
    }

    std::uint64_t v_[4];
    std::uint64_t seed_;
    std::uint64_t total_ = 0;
    unsigned char buf_[32] = {};
    // Between calls this is total_ modulo 32, so 0 to 31; bytes of buf_ past it are stale.
    std::size_t held_ = 0;
};

inline std::uint64_t hash(const void* data, std::size_t n, std::uint64_t seed = 0) {
    State s(seed);
    s.update(data, n);
    return s.digest();
}

}  // namespace xxh64
}  // namespace tallyrank
