#pragma once

// A term's postings: the documents that hold it, ascending, and its count in
// each. Full blocks of 128 come first, each a byte of document-gap width, a
// byte of count width, the gaps and then the counts less one bit-packed; the
// last postings (fewer than 128) follow as varints, gap * 2 + (count == 1),
// then count - 2 where the count is not 1. A gap is the document less the one
// before, less one (the first document itself). Counts are any u32 (0 too, as
// an assigned freq may hold): "less one" and "less two" are taken mod 2**32.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "store/codec.hpp"

namespace tallyrank {

/// Appends the postings of one term (n > 0 documents, ascending).
void encode_postings(std::vector<unsigned char>& out, const std::uint32_t* doc,
                     const std::uint32_t* count, std::size_t n);

/// A block of a term's postings as a cursor passes it: its last document,
/// where it starts (bytes from the term's first), and its greatest count and
/// smallest and greatest length class.
/// Segments hold them as they lie in memory: 24 little-endian bytes.
struct BlockSkip {
    std::uint64_t offset;
    std::uint32_t last;
    std::uint32_t max_count;
    std::uint32_t min_class;
    std::uint32_t max_class;
};
static_assert(sizeof(BlockSkip) == 24 && alignof(BlockSkip) == 8, "");

/// A term's blocks in order, where they lie (a segment's bytes or a table
/// built in memory); empty for a term of one block or less.
class BlockSkips {
public:
    BlockSkips() = default;
    BlockSkips(const BlockSkip* first, std::size_t n) : first_(first), n_(n) {}
    const BlockSkip* begin() const { return first_; }
    const BlockSkip* end() const { return first_ + n_; }
    std::size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    const BlockSkip& operator[](std::size_t i) const { return first_[i]; }

private:
    const BlockSkip* first_ = nullptr;
    std::size_t n_ = 0;
};

/// Reads one term's postings a block at a time, within [begin, end), which
/// they must fill exactly; every document below `docs`.
class PostingsReader {
public:
    PostingsReader() = default;
    /// `origin` (unless null) names where the postings are from in its errors.
    PostingsReader(const unsigned char* begin, const unsigned char* end, std::uint64_t n,
                   std::uint32_t docs, const std::shared_ptr<const Origin>* origin = nullptr)
        : begin_(begin), p_(begin), end_(end), left_(n), docs_(docs), origin_(origin) {}

    std::uint64_t left() const { return left_; }
    /// Where the next block starts, in bytes from the first.
    std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
    /// Moves to the block at `offset` (one offset() gave), `left` postings
    /// from its first, `last` the document before it (-1 for none).
    void seek(std::size_t offset, std::uint64_t left, std::int64_t last) {
        p_ = begin_ + offset;
        left_ = left;
        last_ = last;
        deferred_ = nullptr;
    }

    /// Decodes the next postings (at most 128) into doc and, unless null,
    /// count; how many, 0 at the end. With `defer`, the counts of a full
    /// block are left packed until deferred_counts() asks for them (those of
    /// the last postings, varints beside their documents, are written at once).
    std::size_t next(std::uint32_t* doc, std::uint32_t* count, bool defer = false);
    /// Whether the block next() decoded last left its counts packed.
    bool deferred() const { return deferred_ != nullptr; }
    /// Those counts, into count (128 of them).
    void deferred_counts(std::uint32_t* count) const;

private:
    std::size_t decode(std::uint32_t* doc, std::uint32_t* count, bool defer);

    const unsigned char* begin_ = nullptr;
    const unsigned char* p_ = nullptr;
    const unsigned char* end_ = nullptr;
    std::uint64_t left_ = 0;
    std::uint32_t docs_ = 0;
    std::int64_t last_ = -1;                   // the document before the next
    const unsigned char* deferred_ = nullptr;  // the packed counts of a block, if left so
    unsigned deferred_width_ = 0;
    const std::shared_ptr<const Origin>* origin_ = nullptr;
};

}  // namespace tallyrank
