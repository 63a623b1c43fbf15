/*
 * Writes and reads a sorted term dictionary whose blocks store each term as its difference from
 * the one before. LexiconWriter::add appends terms one by one; Lexicon reads the bytes in place,
 * open_block finding a block's bounds and decode stepping through its entries. A lookup halves the
 * range of blocks by their first terms, then decodes a single block from its start, while Walker
 * decodes straight on. Unless the order is promised at construction, a block's inner order is
 * checked at its first lookup and remembered as a bit in checked_.
 */
#include "store/lexicon.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace tallyrank {

void LexiconWriter::add(std::string_view term, std::uint64_t df, std::uint64_t postings_length) {
    std::size_t shared = 0;
    // A block's first term is written whole, so a block can be decoded without the one before it.
    if (terms_ % block == 0) {
        index_.push_back(blocks_.size());
        codec::put_raw<std::uint64_t>(blocks_, postings_);
    } else {
        // After "tallow", "tally" shares 4 bytes, so 4, 1 and "y" are written.
        const std::size_t most = std::min(last_.size(), term.size());
        while (shared < most && last_[shared] == term[shared]) {
            ++shared;
        }
    }
    codec::put_varint(blocks_, shared);
    codec::put_varint(blocks_, term.size() - shared);
    blocks_.insert(blocks_.end(), term.begin() + static_cast<std::ptrdiff_t>(shared), term.end());
    codec::put_varint(blocks_, df);
    codec::put_varint(blocks_, postings_length);
    last_.assign(term);
    postings_ += postings_length;
    ++terms_;
}

namespace {

[[noreturn]] void out_of_order() { throw Corrupt("lexicon: terms out of order or listed twice"); }

}  // namespace

Lexicon::Lexicon(std::uint64_t terms, const unsigned char* index, const unsigned char* blocks,
                 std::size_t blocks_size, std::uint64_t postings_size, std::uint64_t docs,
                 std::shared_ptr<const Origin> origin, bool ordered)
    : terms_(terms),
      index_(index),
      blocks_(blocks),
      blocks_size_(blocks_size),
      postings_size_(postings_size),
      docs_(docs),
      origin_(std::move(origin)) {
    if (!ordered) {
        // One bit a block, rounded up to whole words: 65 blocks take 2.
        const std::size_t words = static_cast<std::size_t>((this->blocks() + 63) / 64);
        checked_ = std::make_unique<std::atomic<std::uint64_t>[]>(words);
        for (std::size_t w = 0; w < words; ++w) {
            checked_[w].store(0, std::memory_order_relaxed);
        }
    }
}

std::uint64_t Lexicon::open_block(std::uint64_t b, const unsigned char*& begin,
                                  const unsigned char*& end) const {
    const std::uint64_t from = codec::get64(index_ + 8 * b);
    // The last block has no index entry after it and ends with the section. In the check below,
    // from > to is tested first, so to - from cannot wrap; the 8 bytes are the block's postings
    // offset.
    const std::uint64_t to = b + 1 < blocks() ? codec::get64(index_ + 8 * (b + 1)) : blocks_size_;
    if (from > to || to > blocks_size_ || to - from < 8) {
        throw Corrupt("lexicon: a block lies outside its section");
    }
    begin = blocks_ + from + 8;
    end = blocks_ + to;
    return codec::get64(blocks_ + from);
}

template <bool Ordered>
void Lexicon::decode(const unsigned char*& p, const unsigned char* end, std::string& term,
                     std::uint64_t& postings, LexiconEntry& entry) const {
    const std::uint64_t shared = codec::get_varint(p, end);
    const std::uint64_t rest = codec::get_varint(p, end);
    // For a block's first term callers pass an empty `term`, so any shared count but 0 fails here.
    if (shared > term.size() || rest > static_cast<std::uint64_t>(end - p)) {
        throw Corrupt("lexicon: a term runs past its block");
    }
    // the term shares `shared` bytes with the one before: the rest decides
    if (Ordered && std::string_view(reinterpret_cast<const char*>(p), rest) <=
                       std::string_view(term).substr(static_cast<std::size_t>(shared))) {
        out_of_order();
    }
    term.resize(static_cast<std::size_t>(shared));
    term.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(rest));
    p += rest;
    entry.df = codec::get_varint(p, end);
    const std::uint64_t length = codec::get_varint(p, end);
    // With postings > postings_size_ ruled out first, the subtraction cannot wrap, and postings +
    // length stays within the section.
    if (entry.df == 0 || entry.df > docs_ || length == 0 || postings > postings_size_ ||
        length > postings_size_ - postings) {
        throw Corrupt("lexicon: a term's postings lie outside their section");
    }
    entry.postings = postings;
    entry.postings_end = postings + length;
    postings += length;
}

// The view returned points into `scratch`, so it holds only until the next call with the same
// string.
std::string_view Lexicon::first_term(std::uint64_t b, std::string& scratch) const {
    const unsigned char* p;
    const unsigned char* end;
    open_block(b, p, end);
    const std::uint64_t shared = codec::get_varint(p, end);
    const std::uint64_t rest = codec::get_varint(p, end);
    if (shared != 0 || rest > static_cast<std::uint64_t>(end - p)) {
        throw Corrupt("lexicon: a block's first term runs past the block");
    }
    scratch.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(rest));
    return scratch;
}

void Lexicon::check_first_terms() const {
    with_origin(origin_, [&] {
        std::string before, scratch;
        for (std::uint64_t b = 0; b < blocks(); ++b) {
            const std::string_view first = first_term(b, scratch);
            if (b > 0 && first <= before) {
                out_of_order();
            }
            // A copy, since `first` views scratch, which the next call overwrites.
            before.assign(first);
        }
    });
}

// Decodes the whole block, each term after the first against the one before it. A throw leaves the
// block's bit unset, so the next lookup checks it again.
void Lexicon::check_block(std::uint64_t b) const {
    const unsigned char* p;
    const unsigned char* end;
    std::uint64_t postings = open_block(b, p, end);
    std::string term;
    LexiconEntry entry;
    decode(p, end, term, postings, entry);
    const std::uint64_t count =
        std::min<std::uint64_t>(LexiconWriter::block, terms_ - b * LexiconWriter::block);
    for (std::uint64_t j = 1; j < count; ++j) {
        decode<true>(p, end, term, postings, entry);
    }
    std::string next;
    if (b + 1 < blocks() && first_term(b + 1, next) <= term) {
        out_of_order();
    }
    // fetch_or keeps the bits other threads set in the same word. Two threads may check the same
    // block at once; both then set the same bit.
    checked_[b / 64].fetch_or(std::uint64_t{1} << (b % 64), std::memory_order_acq_rel);
}

bool Lexicon::find(std::string_view term, LexiconEntry& out) const {
    return with_origin(origin_, [&] { return find_term(term, out); });
}

bool Lexicon::find_term(std::string_view term, LexiconEntry& out) const {
    if (terms_ == 0) {
        return false;
    }
    // the last block whose first term is at most `term`
    std::string scratch;
    std::uint64_t lo = 0;
    std::uint64_t hi = blocks();
    // Block hi's first term is above `term` (or hi is the end), and block lo's is at most `term`
    // unless lo is still 0. A term below the whole lexicon thus ends in block 0, where the first
    // entry decoded rejects it.
    while (hi - lo > 1) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (first_term(mid, scratch) <= term) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    // Block 70 is bit 6 of word 1. The check comes before the scan because the scan's early exit
    // relies on ascending terms.
    if (checked_ != nullptr &&
        (checked_[lo / 64].load(std::memory_order_acquire) >> (lo % 64) & 1) == 0) {
        check_block(lo);
    }
    const unsigned char* p;
    const unsigned char* end;
    std::uint64_t postings = open_block(lo, p, end);
    std::string current;
    const std::uint64_t first = lo * LexiconWriter::block;
    const std::uint64_t count = std::min<std::uint64_t>(LexiconWriter::block, terms_ - first);
    for (std::uint64_t j = 0; j < count; ++j) {
        LexiconEntry entry;
        decode(p, end, current, postings, entry);
        if (current == term) {
            entry.number = first + j;
            out = entry;
            return true;
        }
        if (std::string_view(current) > term) {
            return false;
        }
    }
    return false;
}

bool Lexicon::Walker::next(LexiconEntry& entry) {
    if (number_ >= lex_->terms_) {
        return false;
    }
    with_origin(lex_->origin_, [&] {
        // Both constructors start at a multiple of the block size, so the first call always takes
        // the path that opens a block and sets p_ and end_.
        if (number_ % LexiconWriter::block != 0) {
            if (lex_->checked_ != nullptr) {  // bytes of a file: their order checked
                lex_->decode<true>(p_, end_, term_, postings_, entry);
            } else {
                lex_->decode(p_, end_, term_, postings_, entry);
            }
            return;
        }
        postings_ = lex_->open_block(number_ / LexiconWriter::block, p_, end_);
        // The swap keeps the previous block's last term for the comparison below. For a walker
        // started at a later block last_ is empty, so its non-empty first term passes.
        last_.swap(term_);
        term_.clear();
        lex_->decode(p_, end_, term_, postings_, entry);
        if (lex_->checked_ != nullptr && number_ > 0 && term_ <= last_) {
            out_of_order();
        }
    });
    entry.number = number_++;
    return true;
}

}  // namespace tallyrank
