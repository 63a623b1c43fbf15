/*
 * Steps through one term's postings a decoded block at a time. next_block() loads a block and
 * resets what was derived from the last one; next_geq() uses the skip entries to jump over blocks,
 * and shallow() consults them without moving the cursor. A term without skip entries falls back on
 * the decoded block.
 */
#include "store/cursor.hpp"

#include <algorithm>

#include "util/gallop.hpp"

namespace tallyrank {

PostingCursor::PostingCursor(const Segment& s, const LexiconEntry& e, bool counts)
    : segment_(&s), reader_(s.postings(e)), size_(e.df), counts_(counts), skips_(s.skips(e)) {
    next_block();
}

void PostingCursor::next_block() {
    block_ = next_++;
    at_ = 0;
    n_ = reader_.next(doc_, counts_ ? count_ : nullptr, counts_);
    // Counts may stay packed here; counts() unpacks them on first use.
    counts_pending_ = reader_.deferred();
    classes_known_ = false;
}

std::uint32_t PostingCursor::block_max_count() const {
    if (!skips_.empty()) {
        return skip()->max_count;
    }
    const std::uint32_t* c = counts();
    return *std::max_element(c, c + n_);
}

bool PostingCursor::shallow(std::uint32_t d) {
    if (n_ == 0) {
        return false;
    }
    if (skips_.empty()) {
        shallow_ = 0;
        return doc_[n_ - 1] >= d;
    }
    const BlockSkips& t = skips_;
    // Never searches behind an earlier answer or the current block. With block ends 50, 90, 140,
    // from block 0, d = 100 finds block 2.
    std::size_t b = std::max(shallow_, block_);
    if (t[b].last < d) {
        b = static_cast<std::size_t>(
            std::partition_point(t.begin() + static_cast<std::ptrdiff_t>(b) + 1, t.end(),
                                 [d](const BlockSkip& s) { return s.last < d; }) -
            t.begin());
        if (b == t.size()) {
            return false;
        }
    }
    shallow_ = b;
    return true;
}

std::pair<std::uint32_t, std::uint32_t> PostingCursor::classes() const {
    if (!classes_known_) {
        const unsigned char* codes = segment_->class_codes();
        const unsigned width = segment_->code_width();
        std::uint32_t lo = Segment::code_at(codes, width, doc_[0]), hi = lo;
        for (std::size_t j = 1; j < n_; ++j) {
            const std::uint32_t c = Segment::code_at(codes, width, doc_[j]);
            lo = std::min(lo, c);
            hi = std::max(hi, c);
        }
        classes_ = {lo, hi};
        classes_known_ = true;
    }
    return classes_;
}

void PostingCursor::next_geq(std::uint32_t d) {
    if (!skips_.empty() && n_ > 0 && doc_[n_ - 1] < d) {
        // the first later block that reaches d, found on the blocks' last documents
        const BlockSkips& t = skips_;
        const BlockSkip* const it =
            std::partition_point(t.begin() + static_cast<std::ptrdiff_t>(block_) + 1, t.end(),
                                 [d](const BlockSkip& b) { return b.last < d; });
        if (it == t.end()) {
            // An empty block makes docid() return end.
            n_ = at_ = 0;
            next_ = t.size();
            return;
        }
        const std::size_t b = static_cast<std::size_t>(it - t.begin());
        // b is at least 1, so t[b - 1] exists. Of 300 postings, block 2 starts with 300 - 256 = 44
        // left.
        reader_.seek(static_cast<std::size_t>(it->offset), size_ - std::uint64_t{b} * codec::block,
                     t[b - 1].last);
        // next_block() takes its block number from next_, so this must come first.
        next_ = b;
        next_block();
    }
    while (n_ > 0 && doc_[n_ - 1] < d) {
        next_block();
    }
    if (n_ > 0) {
        // Searching from at_ keeps the cursor from moving back when d is already behind it.
        at_ = static_cast<std::size_t>(gallop(doc_ + at_, doc_ + n_, d) - doc_);
    }
}

}  // namespace tallyrank
