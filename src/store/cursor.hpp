#pragma once

// A term's postings in one segment read as a cursor: the current document
// and its count, next(), next_geq(d), and for the block that holds the
// current posting its last document and the extremes a weight's upper bound
// over the block is taken from: the greatest count and the smallest and
// greatest length class among its documents (classes ascend with length).
// A block is also read whole (block_docs), as a scan over all postings does.

#include <cstddef>
#include <cstdint>
#include <utility>

#include "store/codec.hpp"
#include "store/postings.hpp"
#include "store/segment.hpp"

namespace tallyrank {

class PostingCursor {
public:
    /// The document number past every document: docid() at the end.
    static constexpr std::uint32_t end = UINT32_MAX;

    /// The postings of the entry `e` of segment `s`, at the first; without
    /// `counts` none are decoded (count() and block_max_count() unread).
    PostingCursor(const Segment& s, const LexiconEntry& e, bool counts = true);

    std::uint32_t docid() const { return at_ < n_ ? doc_[at_] : end; }
    std::uint32_t count() const { return counts()[at_]; }
    /// The term's number of documents in the segment.
    std::uint64_t size() const { return size_; }

    /// The next posting (docid() is `end` after the last).
    void next() {
        if (++at_ == n_) {
            next_block();
        }
    }
    /// The first posting at or after the current one whose document is at
    /// least d; the end if there is none. A block whose last document is
    /// below d is passed whole, its counts left packed.
    void next_geq(std::uint32_t d);

    // The block of the current posting (not at the end).
    std::uint32_t block_last() const { return doc_[n_ - 1]; }
    std::uint32_t block_max_count() const;
    std::uint32_t block_min_class() const {
        return !skips_.empty() ? skip()->min_class : classes().first;
    }
    std::uint32_t block_max_class() const {
        return !skips_.empty() ? skip()->max_class : classes().second;
    }

    /// The block that holds document d if the term lists it, at or after
    /// the current block, found on the skip data without decoding it;
    /// false where every block ends before d. Then shallow_max_count() and
    /// shallow_classes() are that block's extremes.
    bool shallow(std::uint32_t d);
    std::uint32_t shallow_max_count() const {
        return !skips_.empty() ? skips_[shallow_].max_count : block_max_count();
    }
    std::pair<std::uint32_t, std::uint32_t> shallow_classes() const {
        if (skips_.empty()) {
            return classes();
        }
        const BlockSkip& b = skips_[shallow_];
        return {b.min_class, b.max_class};
    }
    /// Which block shallow() found: equal numbers, the same block.
    std::size_t shallow_block() const { return shallow_; }

    /// The current block whole: its documents (and counts), block_size() of
    /// them, 0 at the end; next_block() moves to the first of the next.
    const std::uint32_t* block_docs() const { return doc_; }
    const std::uint32_t* block_counts() const { return counts(); }
    std::size_t block_size() const { return n_; }
    void next_block();

private:
    const BlockSkip* skip() const { return !skips_.empty() ? &skips_[block_] : nullptr; }
    std::pair<std::uint32_t, std::uint32_t> classes() const;
    const std::uint32_t* counts() const {
        if (counts_pending_) {
            reader_.deferred_counts(count_);
            counts_pending_ = false;
        }
        return count_;
    }

    const Segment* segment_;
    PostingsReader reader_;
    std::uint64_t size_;
    bool counts_;
    std::uint32_t doc_[codec::block];
    mutable std::uint32_t count_[codec::block];
    mutable bool counts_pending_ = false;  // a full block's counts still packed
    std::size_t n_ = 0, at_ = 0;           // postings decoded in the block, the current one
    // the term's blocks (none for a single one), the current block's place
    // there and the next block's
    BlockSkips skips_;
    std::size_t block_ = 0, next_ = 0;
    std::size_t shallow_ = 0;  // the block shallow() found
    // the block's extremes, once asked for
    mutable bool classes_known_ = false;
    mutable std::pair<std::uint32_t, std::uint32_t> classes_{0, 0};
};

}  // namespace tallyrank
