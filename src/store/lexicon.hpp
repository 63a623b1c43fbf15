#pragma once

// A segment's term dictionary, read in place: its terms in byte order, in
// blocks of 16. A block starts with the offset of its first term's postings
// (u64), then per term: the bytes it shares with the term before in the block
// (varint; 0 for the first), the length of the rest (varint), the rest, its
// document frequency (varint) and the length of its postings (varint). An
// index holds the offset of every block. A term's number is its place in the
// order. Lookups search the blocks' first terms, then one block: no hashing,
// nothing built at open.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/codec.hpp"

namespace tallyrank {

/// A term as the lexicon lists it.
struct LexiconEntry {
    std::uint64_t number = 0;        // its place in byte order
    std::uint64_t df = 0;            // documents that hold it
    std::uint64_t postings = 0;      // where its postings start
    std::uint64_t postings_end = 0;  // and end, in the postings section
};

class LexiconWriter {
public:
    static constexpr std::size_t block = 16;

    /// Adds the next term, greater than the one before.
    void add(std::string_view term, std::uint64_t df, std::uint64_t postings_length);

    std::uint64_t terms() const { return terms_; }
    /// The index (u64 per block) and the blocks.
    const std::vector<std::uint64_t>& index() const { return index_; }
    const std::vector<unsigned char>& blocks() const { return blocks_; }

private:
    std::vector<std::uint64_t> index_;
    std::vector<unsigned char> blocks_;
    std::string last_;
    std::uint64_t terms_ = 0;
    std::uint64_t postings_ = 0;  // where the next term's postings start
};

/// A lexicon over bytes held elsewhere: `index` (blocks entries) and the
/// block bytes; `postings_size` bounds the postings ranges; every df is at
/// most `docs`. Decoding checks what it reads (Corrupt, naming `origin`
/// unless null). With `ordered`, the order is taken as written; else
/// check_first_terms() checks the blocks' first terms, and each block's terms
/// are checked the first time a lookup reads the block.
class Lexicon {
public:
    Lexicon() = default;
    Lexicon(std::uint64_t terms, const unsigned char* index, const unsigned char* blocks,
            std::size_t blocks_size, std::uint64_t postings_size, std::uint64_t docs,
            std::shared_ptr<const Origin> origin, bool ordered);

    std::uint64_t size() const { return terms_; }

    /// The term's entry, or false if the lexicon lacks it.
    bool find(std::string_view term, LexiconEntry& out) const;

    /// Every term in order: walk() then next() until it returns false.
    class Walker {
    public:
        explicit Walker(const Lexicon& lex) : lex_(&lex) {}
        /// From block `first_block`'s first term on (its order after the
        /// term before unchecked).
        Walker(const Lexicon& lex, std::uint64_t first_block)
            : lex_(&lex), number_(first_block * LexiconWriter::block) {}
        /// The next term and its entry; false after the last.
        bool next(LexiconEntry& entry);
        std::string_view term() const { return term_; }
        /// The number of the term next() reads.
        std::uint64_t number() const { return number_; }

    private:
        friend class Lexicon;
        const Lexicon* lex_;
        std::uint64_t number_ = 0;
        const unsigned char* p_ = nullptr;
        const unsigned char* end_ = nullptr;
        std::uint64_t postings_ = 0;
        std::string term_;
        std::string last_;  // the term before the block's first
    };

    Walker walk() const { return Walker(*this); }

    /// Block b's terms [begin, end), checked against the section, and the
    /// postings offset its first term starts from (the 8 bytes before begin).
    std::uint64_t open_block(std::uint64_t b, const unsigned char*& begin,
                             const unsigned char*& end) const;
    std::uint64_t blocks() const {
        return (terms_ + LexiconWriter::block - 1) / LexiconWriter::block;
    }

    /// Checks that the blocks' first terms are strictly ascending (Corrupt).
    void check_first_terms() const;

private:
    /// Decodes one entry at p (below end) onto `term`, the term before in the
    /// block; with `Ordered`, refuses one not after `term`.
    template <bool Ordered = false>
    void decode(const unsigned char*& p, const unsigned char* end, std::string& term,
                std::uint64_t& postings, LexiconEntry& entry) const;
    /// Checks that block b's terms are strictly ascending, and below the next
    /// block's first term.
    void check_block(std::uint64_t b) const;
    bool find_term(std::string_view term, LexiconEntry& out) const;
    /// The first term of block b.
    std::string_view first_term(std::uint64_t b, std::string& scratch) const;

    std::uint64_t terms_ = 0;
    const unsigned char* index_ = nullptr;
    const unsigned char* blocks_ = nullptr;
    std::size_t blocks_size_ = 0;
    std::uint64_t postings_size_ = 0;
    std::uint64_t docs_ = 0;
    std::shared_ptr<const Origin> origin_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> checked_;  // a bit per block; null: ordered
};

}  // namespace tallyrank
