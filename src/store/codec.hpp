#pragma once

// The integer codes of segments: LEB128 varints and blocks of 128 values
// bit-packed at one width. Decoders take the end of their input and refuse
// to read past it (Corrupt).

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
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

/// Writes a varint at p (room for 10 bytes) and returns the end.
inline unsigned char* put_varint(unsigned char* p, std::uint64_t v) {
    while (v >= 0x80) {
        *p++ = static_cast<unsigned char>((v & 0x7f) | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<unsigned char>(v);
    return p;
}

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
#if defined(__GNUC__)
    return v == 0 ? 0 : 32 - static_cast<unsigned>(__builtin_clz(v));
#else
    unsigned w = 0;
    while (v != 0) {
        ++w;
        v >>= 1;
    }
    return w;
#endif
}

/// Bytes of 128 values packed at `width` bits.
constexpr std::size_t packed_bytes(unsigned width) { return block * width / 8; }

namespace detail {

// 32 values at W bits take exactly W words of 32 bits, so a block is four
// such groups, each starting on a word; with W known the loops unroll into
// shifts and masks.
template <unsigned W>
void pack_width(const std::uint32_t* v, unsigned char* p) {
    if constexpr (W == 0) {
        (void)v;
        (void)p;
    } else {
        for (std::size_t g = 0; g < block; g += 32, p += 4 * W) {
            std::uint64_t acc = 0;
            unsigned bits = 0;
            std::size_t word = 0;
#if defined(__GNUC__)
#pragma GCC unroll 32
#endif
            for (std::size_t i = 0; i < 32; ++i) {
                acc |= static_cast<std::uint64_t>(v[g + i]) << bits;
                bits += W;
                if (bits >= 32) {
                    const auto low = static_cast<std::uint32_t>(acc);
                    std::memcpy(p + 4 * word++, &low, 4);
                    acc >>= 32;
                    bits -= 32;
                }
            }
        }
    }
}

template <unsigned W>
void unpack_width(const unsigned char* p, std::uint32_t* out) {
    if constexpr (W == 0) {
        (void)p;
        std::memset(out, 0, block * sizeof(std::uint32_t));
    } else {
        constexpr std::uint64_t mask = (std::uint64_t{1} << W) - 1;
        for (std::size_t g = 0; g < block; g += 32, p += 4 * W) {
            std::uint64_t acc = 0;
            unsigned have = 0;
            std::size_t word = 0;
#if defined(__GNUC__)
#pragma GCC unroll 32
#endif
            for (std::size_t i = 0; i < 32; ++i) {
                if (have < W) {
                    std::uint32_t next;
                    std::memcpy(&next, p + 4 * word++, 4);
                    acc |= static_cast<std::uint64_t>(next) << have;
                    have += 32;
                }
                out[g + i] = static_cast<std::uint32_t>(acc & mask);
                acc >>= W;
                have -= W;
            }
        }
    }
}

using Packer = void (*)(const std::uint32_t*, unsigned char*);
using Unpacker = void (*)(const unsigned char*, std::uint32_t*);

template <std::size_t... W>
constexpr std::array<Packer, sizeof...(W)> packers(std::index_sequence<W...>) {
    return {&pack_width<W>...};
}
template <std::size_t... W>
constexpr std::array<Unpacker, sizeof...(W)> unpackers(std::index_sequence<W...>) {
    return {&unpack_width<W>...};
}

inline constexpr std::array<Packer, 33> packer = packers(std::make_index_sequence<33>{});
inline constexpr std::array<Unpacker, 33> unpacker = unpackers(std::make_index_sequence<33>{});

}  // namespace detail

/// Appends 128 values at `width` bits each (at most 32; each value below
/// 2**width), little-endian bit order.
inline void pack(std::vector<unsigned char>& out, const std::uint32_t* v, unsigned width) {
    const std::size_t at = out.size();
    out.resize(at + packed_bytes(width));
    detail::packer[width](v, out.data() + at);
}

/// The 128 values packed at `width` bits (at most 32) at p
/// (packed_bytes(width) of them).
inline void unpack(const unsigned char* p, unsigned width, std::uint32_t* out) {
    detail::unpacker[width](p, out);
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
