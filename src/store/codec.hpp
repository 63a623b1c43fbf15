#pragma once

// The integer codes of segments: LEB128 varints and blocks of 128 values
// bit-packed at one width. Decoders take the end of their input and refuse
// to read past it (Corrupt).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tallyrank {

/// Where stored bytes were read from: a file, as messages name it, and the
/// number of the segment in it.
struct Origin {
    std::string file;
    std::size_t segment = 0;
};

/// Stored bytes that do not decode: a damaged or crafted file.
class Corrupt : public std::invalid_argument {
public:
    explicit Corrupt(const std::string& what) : std::invalid_argument(what) {}

    /// The file the bytes are from, or null for bytes of this process.
    const Origin* origin() const { return origin_.get(); }
    /// Names the origin, unless one is named already.
    void set_origin(const std::shared_ptr<const Origin>& origin) {
        if (origin_ == nullptr) {
            origin_ = origin;
        }
    }
    /// what(), after the segment's number where the origin is known.
    std::string described() const {
        return origin_ == nullptr ? std::string(what())
                                  : "segment " + std::to_string(origin_->segment) + ": " + what();
    }

private:
    std::shared_ptr<const Origin> origin_;
};

/// f(), with the origin set on a Corrupt it raises.
template <class F>
auto with_origin(const std::shared_ptr<const Origin>& origin, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (Corrupt& e) {
        e.set_origin(origin);
        throw;
    }
}

namespace codec {

constexpr std::size_t block = 128;

inline void put_varint(std::vector<unsigned char>& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<unsigned char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<unsigned char>(v));
}

/// Reads a varint at p, below end; p moves past it.
inline std::uint64_t get_varint(const unsigned char*& p, const unsigned char* end) {
    std::uint64_t v = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
        if (p == end) {
            throw Corrupt("a number runs past its section");
        }
        const unsigned char byte = *p++;
        v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        if (byte < 0x80) {
            return v;
        }
    }
    throw Corrupt("a number runs too long");
}

/// Bits needed for v (0 for 0).
inline unsigned width_of(std::uint32_t v) {
    unsigned w = 0;
    while (v != 0) {
        ++w;
        v >>= 1;
    }
    return w;
}

/// Bytes of 128 values packed at `width` bits.
constexpr std::size_t packed_bytes(unsigned width) { return block * width / 8; }

/// Appends 128 values at `width` bits each, little-endian bit order.
inline void pack(std::vector<unsigned char>& out, const std::uint32_t* v, unsigned width) {
    const std::size_t at = out.size();
    out.resize(at + packed_bytes(width), 0);
    if (width == 0) {
        return;
    }
    unsigned char* p = out.data() + at;
    std::uint64_t acc = 0;
    unsigned bits = 0;
    for (std::size_t i = 0; i < block; ++i) {
        acc |= static_cast<std::uint64_t>(v[i]) << bits;
        bits += width;
        while (bits >= 8) {
            *p++ = static_cast<unsigned char>(acc);
            acc >>= 8;
            bits -= 8;
        }
    }
}

/// The 128 values packed at `width` bits at p (packed_bytes(width) of them).
inline void unpack(const unsigned char* p, unsigned width, std::uint32_t* out) {
    if (width == 0) {
        std::memset(out, 0, block * sizeof(std::uint32_t));
        return;
    }
    const std::uint64_t mask = (std::uint64_t{1} << width) - 1;
    // 128 values at `width` bits take 16 * width bytes: read 8 at a time
    // while 8 remain, then the rest byte by byte.
    const std::size_t total = packed_bytes(width);
    std::size_t byte = 0;
    std::uint64_t acc = 0;
    unsigned have = 0;
    for (std::size_t i = 0; i < block; ++i) {
        if (have < width) {
            if (byte + 4 <= total) {
                std::uint32_t word;
                std::memcpy(&word, p + byte, 4);
                acc |= static_cast<std::uint64_t>(word) << have;
                have += 32;
                byte += 4;
            } else {
                while (have < width) {
                    acc |= static_cast<std::uint64_t>(p[byte++]) << have;
                    have += 8;
                }
            }
        }
        out[i] = static_cast<std::uint32_t>(acc & mask);
        acc >>= width;
        have -= width;
    }
}

inline std::uint64_t get64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline std::uint32_t get32(const unsigned char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

template <class T>
void put_raw(std::vector<unsigned char>& out, T v) {
    const std::size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &v, sizeof(T));
}

}  // namespace codec
}  // namespace tallyrank
