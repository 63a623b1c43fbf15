#pragma once

// A segment: a run of documents as immutable columns in one buffer, the same
// bytes whether a build wrote them into memory or an index file holds them
// mapped. Its sections, each at a multiple of 64 bytes:
//   lengths        u32 per document
//   class lengths  the distinct lengths, ascending (u32 each)
//   class codes    per document the place of its length there (u8, u16 or u32)
//   lexicon index  u64 per block of 16 terms (store/lexicon.hpp)
//   lexicon blocks
//   postings       per term, in lexicon order (store/postings.hpp)
//   skip terms     per term of more than one block: where its postings
//                  start and its first block in skip blocks (u64 each)
//   skip blocks    their blocks, a BlockSkip each
// A 64-byte header and a table of the sections' offsets and lengths come
// first. Segments of the first layout (magic "TRSEG\0" "1\0", read from
// older index files) end at the postings; their blocks are found by decoding
// on a term's first use. docs/index-format.md describes them byte by byte.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/codec.hpp"
#include "store/lexicon.hpp"
#include "store/postings.hpp"
#include "store/terms.hpp"

namespace tallyrank {

/// Checks stored bytes against their checksums before their first use:
/// check(p, n) raises Corrupt when a byte of [p, p + n) differs from what was
/// written. Safe to call from several threads at once.
class Verifier {
public:
    virtual ~Verifier() = default;
    virtual void check(const unsigned char* p, std::size_t n) const = 0;
};

/// Where a segment's bytes lie in an index file: the file (its device and
/// inode, and the id its first save gave it) and the offset in it. Index
/// files are only ever appended to, so the bytes stay there for as long as
/// the file does; but a copy keeps the id and may get a freed inode, so the
/// place also records the state it was read or written in: the segments
/// section's offset and length then, and its chunk sums (shared by the
/// segments of one load or save). A later save keeps the segment in place
/// only where the file's bytes under it are still that state's.
struct FilePlace {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t file_id = 0;
    std::uint64_t offset = 0;
    std::uint64_t section = 0;
    std::uint64_t length = 0;
    std::shared_ptr<const std::vector<std::uint64_t>> sums;

    bool same_file(const FilePlace& o) const {
        return device == o.device && inode == o.inode && file_id == o.file_id;
    }
};

class Segment {
public:
    enum Section : std::size_t {
        lengths_section,
        class_lengths_section,
        class_codes_section,
        lexicon_index_section,
        lexicon_blocks_section,
        postings_section,
        skip_terms_section,
        skip_blocks_section,
        sections
    };
    /// The sections of the first layout: those up to the postings.
    static constexpr std::size_t first_layout_sections = skip_terms_section;
    static constexpr std::size_t header_size = 64;
    static constexpr std::size_t table_size = 16 * sections;
    static constexpr std::size_t align = 64;

    /// The segment in `bytes` ([data, data + size), kept alive by `keep`),
    /// its header and layout checked; its sections are checked by `verify`
    /// (null: memory this process wrote) as they are first used, the errors
    /// of their use naming `origin` (unless null).
    static std::shared_ptr<const Segment> open(const unsigned char* data, std::size_t size,
                                               std::shared_ptr<const void> keep,
                                               const Verifier* verify,
                                               std::shared_ptr<const Origin> origin = nullptr);

    std::uint32_t docs() const { return docs_; }
    std::uint64_t terms() const { return terms_; }
    std::uint64_t total_length() const { return total_length_; }
    std::uint32_t classes() const { return classes_; }

    /// The segment's bytes, as a file holds them.
    const unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::shared_ptr<const void> keeper() const { return keep_; }

    /// Document lengths (docs() of them).
    const std::uint32_t* lengths() const;
    /// The distinct lengths, ascending (classes() of them).
    const std::uint32_t* class_lengths() const;
    /// The class of document d (below docs()).
    std::uint32_t class_of(std::uint32_t d) const { return code_at(class_codes(), code_width_, d); }
    /// The class codes, checked (each below classes()), and their width in bytes.
    const unsigned char* class_codes() const;
    unsigned code_width() const { return code_width_; }
    static std::uint32_t code_at(const unsigned char* codes, unsigned width, std::uint32_t d) {
        return width == 1   ? codes[d]
               : width == 2 ? static_cast<std::uint32_t>(codes[2 * d] | codes[2 * d + 1] << 8)
                            : codec::get32(codes + 4 * std::size_t{d});
    }

    const Lexicon& lexicon() const;
    /// The term's entry, or false when the segment lacks it.
    bool find(std::string_view term, LexiconEntry& out) const { return lexicon().find(term, out); }
    /// A reader of the term's postings.
    PostingsReader postings(const LexiconEntry& e) const;
    /// The term's blocks (BlockSkip), for a term of more than one block;
    /// empty for one of a block or less. Read where the segment holds them,
    /// or, in a segment of the first layout, built on first use and kept
    /// with the segment; safe to call from several threads at once.
    BlockSkips skips(const LexiconEntry& e) const;
    /// Whether the segment holds its blocks (every segment this process
    /// writes does).
    bool holds_skips() const { return holds_skips_; }

    /// Where an index file holds these bytes, or null. Set by the load or
    /// save that put them there; read by a later save of the same file.
    std::shared_ptr<const FilePlace> place() const { return std::atomic_load(&place_); }
    void set_place(std::shared_ptr<const FilePlace> place) const {
        std::atomic_store(&place_, std::move(place));
    }

    /// Reads everything once (Corrupt for what does not decode): every
    /// section against its checksums, the terms in strictly ascending order,
    /// every term's postings, and the lexicon's end at the postings' end.
    void check_all() const;

    /// Checks every byte against the stored checksums (Corrupt, naming the
    /// origin, for a damaged one): before the bytes are copied under new
    /// ones. Nothing to check for bytes this process wrote.
    void check_bytes() const;

    /// The segment with its blocks held: itself where it holds them, else
    /// its documents and postings written anew into memory with them (or
    /// itself, where they do not read back whole: it fails on use as it is).
    static std::shared_ptr<const Segment> with_skips(std::shared_ptr<const Segment> s);

private:
    Segment() = default;
    void need(Section s) const {
        if ((checked_.load(std::memory_order_acquire) >> s & 1) == 0) {
            with_origin(origin_, [&] { check(s); });
        }
    }
    /// Checks section s on its first use.
    void check(Section s) const;
    BlockSkips held_skips(const LexiconEntry& e) const;
    BlockSkips built_skips(const LexiconEntry& e) const;

    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
    std::shared_ptr<const void> keep_;
    const Verifier* verify_ = nullptr;
    std::shared_ptr<const Origin> origin_;
    std::uint32_t docs_ = 0;
    std::uint64_t terms_ = 0;
    std::uint64_t total_length_ = 0;
    std::uint32_t classes_ = 0;
    unsigned code_width_ = 1;
    bool holds_skips_ = false;
    std::uint64_t skip_terms_ = 0;   // terms of more than one block
    std::uint64_t skip_blocks_ = 0;  // their blocks
    std::uint64_t offset_[sections] = {};
    std::uint64_t length_[sections] = {};
    Lexicon lexicon_;
    mutable std::atomic<std::uint32_t> checked_{0};   // bit per section verified
    mutable std::shared_ptr<const FilePlace> place_;  // atomic access only
    // held blocks checked, a bit per term of skip terms (checked segments)
    std::unique_ptr<std::atomic<std::uint64_t>[]> skips_checked_;
    mutable std::mutex skips_mutex_;
    // first layout: per term (its postings' offset), built once
    mutable std::unordered_map<std::uint64_t, std::unique_ptr<const std::vector<BlockSkip>>> skips_;
};

/// Writes a segment from its terms in byte order, each with its postings,
/// then the documents' lengths.
class SegmentWriter {
public:
    /// A segment in memory; or, with file descriptors, one written to `out`
    /// (its postings go to `spill` as they come, so that memory holds one
    /// chunk of them) and used mapped.
    SegmentWriter() = default;
    SegmentWriter(int out, int spill) : out_(out), spill_(spill) {}

    /// The next term (greater than the one before) and its postings: n > 0
    /// documents ascending, and their counts.
    void add(std::string_view term, const std::uint32_t* doc, const std::uint32_t* count,
             std::size_t n);
    /// Or a run of terms encoded elsewhere (encode_postings): each term with
    /// add_encoded(), then their postings' bytes at once with append_encoded().
    void add_encoded(std::string_view term, std::uint64_t n, std::uint64_t length) {
        lexicon_.add(term, n, length);
        note(n, length);
        postings_ += length;
    }
    void append_encoded(std::vector<unsigned char> bytes);
    std::uint64_t terms() const { return lexicon_.terms(); }
    /// The segment, with a length per document; the writer is left empty.
    std::shared_ptr<const Segment> finish(std::vector<std::uint32_t> lengths);

private:
    static constexpr std::size_t chunk = std::size_t{4} << 20;
    /// A term of more than one block: where its postings lie, its documents.
    struct Skipped {
        std::uint64_t postings, length, df;
    };
    void note(std::uint64_t n, std::uint64_t length) {
        if (n > codec::block) {
            skipped_.push_back({postings_, length, n});
            skip_blocks_ += (n + codec::block - 1) / codec::block;
        }
    }
    /// Finds the blocks of the terms noted in the postings written and puts
    /// them (BlockSkip each) into `blocks`, and each term's entry into `terms`.
    void put_skips(const unsigned char* postings, const unsigned char* codes, unsigned char* blocks,
                   unsigned char* terms, unsigned width, std::size_t docs);
    std::vector<Skipped> skipped_;
    std::uint64_t skip_blocks_ = 0;
    LexiconWriter lexicon_;
    std::vector<std::vector<unsigned char>> chunks_;  // the postings so far (in memory)
    std::uint64_t postings_ = 0;
    int out_ = -1;
    int spill_ = -1;
    std::uint64_t spilled_ = 0;  // postings' bytes in spill_
};

/// Writes a segment's bytes to `fd` from offset 0 and returns it mapped from
/// there (the file may be closed afterwards).
std::shared_ptr<const Segment> write_segment(int fd, const Segment& segment);

/// Builds a segment from documents given one at a time. Each term's
/// postings go into slices of a byte pool as they come (varints, a few bytes
/// a posting), so memory follows the postings, not the tokens.
class SegmentBuilder {
public:
    SegmentBuilder();
    ~SegmentBuilder();
    SegmentBuilder(const SegmentBuilder&) = delete;
    SegmentBuilder& operator=(const SegmentBuilder&) = delete;

    /// Adds a document with a token at a time: token() for each, then end().
    void token(std::string_view term) { token(intern(term)); }
    /// A term interned with intern(): a number of the builder's own.
    TermId intern(std::string_view term);
    void token(TermId t);
    /// Or with each term's count at once (any u32, 0 too): terms distinct
    /// within the document, not mixed with token(). The length is the sum of
    /// the counts, at most 2**32 - 1.
    void add(TermId t, std::uint32_t count);
    void end();

    std::size_t docs() const { return lengths_.size(); }
    std::size_t terms() const { return vocab_.size(); }
    /// Bytes the builder holds (pool, terms and per-term state).
    std::size_t memory() const;

    /// The segment of the documents added; the builder is left empty.
    std::shared_ptr<const Segment> finish();

private:
    struct Pool;
    void append(TermId t, std::uint32_t doc, std::uint32_t count);

    Vocab vocab_;
    std::vector<std::uint32_t> lengths_;
    std::vector<std::uint32_t> last_doc_;  // per term: the last document holding it, or none
    std::vector<std::uint32_t> count_;     // per term: its count in the current document
    std::vector<std::uint32_t> df_;
    std::vector<std::uint64_t> head_;  // per term: its first slice
    std::vector<std::uint64_t> tail_;  // per term: where its next byte goes
    std::vector<TermId> current_;      // distinct terms of the current document
    std::uint32_t length_ = 0;         // tokens of the current document
    std::unique_ptr<Pool> pool_;
};

}  // namespace tallyrank
