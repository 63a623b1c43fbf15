/*
 * Opens, checks, builds and writes a segment: one run of bytes with a header, a section table and
 * aligned sections for lengths, lexicon, postings and skip data. Opening validates the header and
 * table, and with a verifier the sections are checked as they are first needed, with a bit in
 * checked_ recording each one that passed. Building goes the other way: documents come in one by
 * one, their postings collect per term in compact slices, and finishing sorts the terms and hands
 * them to a writer. The writer lays out the sections, derives the skip data by decoding the
 * postings it has placed, and opens the result through the same entry point as a stored segment.
 * Older segments without skip data either build it per term on demand or are rewritten whole.
 */
#include "store/segment.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/platform.hpp"
#include "util/interrupt.hpp"

namespace tallyrank {

namespace {

// the first layout's magic ends "1\0", this one's "2\0"
constexpr char magic[8] = {'T', 'R', 'S', 'E', 'G', '\0', '2', '\0'};
// The first six bytes of the magic are common to both layouts; the byte here tells them apart.
constexpr std::size_t layout_at = 6;
// Two u64: where the term's postings start in their section, then the index of its first block
// among the skip blocks.
constexpr std::size_t skip_term_size = 16;

// Indexed by Section, for error messages, so the order must follow the enum and not the order of
// the bytes.
const char* const section_names[] = {"lengths",       "class lengths",  "class codes",
                                     "lexicon index", "lexicon blocks", "postings",
                                     "skip terms",    "skip blocks"};

/// The sections in the order their bytes lie (the table lists them in
/// Section's order): the skip data before the postings, so that the
/// postings of the last terms end the segment.
constexpr Segment::Section byte_order[Segment::sections] = {
    Segment::lengths_section,       Segment::class_lengths_section,  Segment::class_codes_section,
    Segment::lexicon_index_section, Segment::lexicon_blocks_section, Segment::skip_terms_section,
    Segment::skip_blocks_section,   Segment::postings_section};

// Rounds up: with blocks of 128, 128 documents make one block and 129 make two.
std::uint64_t blocks_of(std::uint64_t df) { return (df + codec::block - 1) / codec::block; }

/// Appends the blocks of the postings `r` reads to `out`, each with its last
/// document, offset, greatest count and length classes (`codes` of `width`).
void block_skips(PostingsReader r, const unsigned char* codes, unsigned width,
                 std::vector<BlockSkip>& out) {
    // The reader is a copy, so running it to its end here leaves the caller's where it was.
    std::uint32_t doc[codec::block], count[codec::block];
    for (;;) {
        // Taken before next(), which moves the reader on to the following block.
        const std::size_t at = r.offset();
        const std::size_t n = r.next(doc, count);
        if (n == 0) {
            break;
        }
        // n is at least 1 here. The smallest class starts at the top of its range and the greatest
        // at 0, so the first posting replaces both; classes 3, 1, 7 end as 1 and 7.
        BlockSkip b{at, doc[n - 1], 0, UINT32_MAX, 0};
        for (std::size_t j = 0; j < n; ++j) {
            // Looked up by document, so the codes must cover each document the reader can give.
            const std::uint32_t c = Segment::code_at(codes, width, doc[j]);
            b.max_count = std::max(b.max_count, count[j]);
            b.min_class = std::min(b.min_class, c);
            b.max_class = std::max(b.max_class, c);
        }
        out.push_back(b);
    }
}

// Codes run from 0 to classes - 1, so 256 classes still fit one byte and 257 need two. The writer
// picks the width with this and open() refuses a segment whose stored width differs, so a change
// here changes what can be read.
unsigned code_width_for(std::uint64_t classes) {
    return classes <= 0x100 ? 1 : classes <= 0x10000 ? 2 : 4;
}

/// Copies n bytes; nothing for none (an empty vector's data may be null).
void copy_bytes(unsigned char* to, const void* from, std::size_t n) {
    if (n > 0) {
        std::memcpy(to, from, n);
    }
}

// The next multiple of Segment::align, or n itself when it is one already. open() refuses a
// section that starts elsewhere.
std::uint64_t round_up(std::uint64_t n) {
    return (n + Segment::align - 1) / Segment::align * Segment::align;
}

/// Memory that frees itself: the buffer of a built segment.
struct Buffer {
    // make_unique zeroes the array, so the padding between sections is zero bytes.
    explicit Buffer(std::size_t n) : bytes(std::make_unique<unsigned char[]>(n)), size(n) {}
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t size;
};

}  // namespace

// --- reading -------------------------------------------------------------

std::shared_ptr<const Segment> Segment::open(const unsigned char* data, std::size_t size,
                                             std::shared_ptr<const void> keep,
                                             const Verifier* verify,
                                             std::shared_ptr<const Origin> origin) {
    // The shorter of the two tables sets the least size that either layout needs; until the magic
    // is read the layout is unknown. Each step below reads just what the size checks before it
    // have covered.
    constexpr std::size_t first_table = 16 * first_layout_sections;
    if (size < header_size + first_table) {
        throw Corrupt("segment: shorter than its header");
    }
    // Verified before the magic is looked at. The rest of a longer table waits until the layout is
    // known.
    if (verify != nullptr) {
        verify->check(data, header_size + first_table);
    }
    const bool first_layout = std::memcmp(data, magic, layout_at) == 0 && data[layout_at] == '1' &&
                              data[layout_at + 1] == '\0';
    if (!first_layout && std::memcmp(data, magic, sizeof magic) != 0) {
        throw Corrupt("segment: not a segment (wrong magic number)");
    }
    // The later layout has more table entries, so the size has to be tested again before they are
    // read.
    const std::size_t count = first_layout ? first_layout_sections : std::size_t{sections};
    if (size < header_size + 16 * count) {
        throw Corrupt("segment: shorter than its header");
    }
    if (verify != nullptr && !first_layout) {
        verify->check(data + header_size + first_table, table_size - first_table);
    }
    std::shared_ptr<Segment> s(new Segment());
    s->data_ = data;
    s->size_ = size;
    s->keep_ = std::move(keep);
    s->verify_ = verify;
    // The header's u64 fields, in the order SegmentWriter::finish() writes them: documents at byte
    // 8, terms at 16, total length at 24, classes at 32, code width at 40, then in the later
    // layout skip terms at 48 and skip blocks at 56.
    const std::uint64_t docs = codec::get64(data + 8);
    s->terms_ = codec::get64(data + 16);
    s->total_length_ = codec::get64(data + 24);
    const std::uint64_t classes = codec::get64(data + 32);
    const std::uint64_t width = codec::get64(data + 40);
    // Document numbers are u32, and this bound keeps UINT32_MAX from being one. It also keeps the
    // products with docs below from overflowing.
    if (docs > UINT32_MAX) {
        throw Corrupt("segment: more documents than 2**32 - 1");
    }
    // A class is a length that some document has, so there are no more classes than documents, and
    // none just when there are no documents.
    if (classes > docs || (docs > 0 && classes == 0) || width != code_width_for(classes)) {
        throw Corrupt("segment: its length classes do not fit its documents");
    }
    s->docs_ = static_cast<std::uint32_t>(docs);
    s->classes_ = static_cast<std::uint32_t>(classes);
    s->code_width_ = static_cast<unsigned>(width);
    // A huge term count could wrap this sum, but the next test throws before the result is used.
    const std::uint64_t blocks = (s->terms_ + LexiconWriter::block - 1) / LexiconWriter::block;
    if (s->terms_ > size) {
        throw Corrupt("segment: more terms than bytes");
    }
    s->holds_skips_ = !first_layout;
    if (!first_layout) {
        s->skip_terms_ = codec::get64(data + 48);
        s->skip_blocks_ = codec::get64(data + 56);
        // Dividing the size, instead of multiplying a count read from the header, keeps the
        // comparison free of overflow.
        if (s->skip_terms_ > s->terms_ || s->skip_blocks_ > size / sizeof(BlockSkip)) {
            throw Corrupt("segment: more skip data than bytes");
        }
    }
    // Byte lengths in Section's order, as the counts imply them. The two zeros stand for the
    // lexicon blocks and the postings, whose lengths no count gives; the loop leaves those two out
    // of the comparison.
    const std::uint64_t expected[sections] = {4 * docs,
                                              4 * classes,
                                              width * docs,
                                              8 * blocks,
                                              0,
                                              0,
                                              skip_term_size * s->skip_terms_,
                                              sizeof(BlockSkip) * s->skip_blocks_};
    // The end of what has been placed so far. Walking the sections in the order of their bytes and
    // refusing one that starts before this point rules out overlaps; gaps for alignment are
    // allowed.
    std::uint64_t at = header_size + 16 * count;
    for (std::size_t i = 0; i < count; ++i) {
        // In the first layout the order of the table is also the order of the bytes.
        const std::size_t k = first_layout ? i : byte_order[i];
        s->offset_[k] = codec::get64(data + header_size + 16 * k);
        s->length_[k] = codec::get64(data + header_size + 16 * k + 8);
        const std::uint64_t off = s->offset_[k];
        const std::uint64_t len = s->length_[k];
        // off > size comes before size - off, so the subtraction cannot wrap; comparing off + len
        // with size could.
        if (off % align != 0 || off < at || off > size || len > size - off) {
            throw Corrupt(std::string("segment: section '") + section_names[k] +
                          "' lies outside the segment or overlaps the one before");
        }
        if (k != lexicon_blocks_section && k != postings_section && len != expected[k]) {
            throw Corrupt(std::string("segment: section '") + section_names[k] + "' holds " +
                          std::to_string(len) + " bytes, not " + std::to_string(expected[k]));
        }
        at = off + len;
    }
    // Set before the lexicon is made, since the lexicon is given it.
    s->origin_ = std::move(origin);
    s->lexicon_ =
        Lexicon(s->terms_, data + s->offset_[lexicon_index_section],
                data + s->offset_[lexicon_blocks_section], s->length_[lexicon_blocks_section],
                s->length_[postings_section], docs, s->origin_, verify == nullptr);
    // One bit per section, by Section's number. Without a verifier all are set at once: check()
    // goes through verify_, which is then null, so it must not be reached.
    if (verify == nullptr) {
        s->checked_ = (1u << sections) - 1;
    } else if (first_layout) {
        // This layout has no skip sections, so there is nothing in them to check.
        s->checked_ = (1u << skip_terms_section) | (1u << skip_blocks_section);
    } else {
        // the blocks are checked a term at a time, as it is first read
        s->checked_ = 1u << skip_blocks_section;
        // A bit per term with skip data, 64 to a word, rounded up: 65 terms take two words. They
        // start at zero, meaning not yet checked.
        s->skips_checked_ = std::make_unique<std::atomic<std::uint64_t>[]>(
            static_cast<std::size_t>((s->skip_terms_ + 63) / 64));
    }
    return s;
}

// Verifies the bytes of one section first and then what they say, so the tests of structure read
// bytes that have passed. The postings are left to postings(), which verifies a term's range as it
// is asked for. A failure throws before the bit is set, so the section is tested again at its next
// use; two threads checking one section at once merely repeat the work.
void Segment::check(Section k) const {
    if (k != postings_section) {
        verify_->check(data_ + offset_[k], length_[k]);
    }
    if (k == lexicon_blocks_section) {
        // The first terms are reached through the index, so the index has to pass first.
        need(lexicon_index_section);
        lexicon_.check_first_terms();
    } else if (k == skip_terms_section) {
        // where the terms' postings start, ascending; their first blocks
        // ascending, two or more apart, within the blocks
        const unsigned char* p = data_ + offset_[k];
        for (std::uint64_t i = 0; i < skip_terms_; ++i) {
            const std::uint64_t at = codec::get64(p + skip_term_size * i);
            const std::uint64_t first = codec::get64(p + skip_term_size * i + 8);
            // The gap of two follows from which terms are listed: a term of one block has no
            // entry, so each listed one takes at least two blocks. First blocks 0, 3, 5 pass,
            // while 0, 1 does not.
            const bool ordered =
                i == 0 ? first == 0
                       : at > codec::get64(p + skip_term_size * (i - 1)) &&
                             first >= codec::get64(p + skip_term_size * (i - 1) + 8) + 2;
            if (!ordered || at >= length_[postings_section] || first >= skip_blocks_) {
                throw Corrupt("skips: the terms' skip data is out of order");
            }
        }
    } else if (k == class_lengths_section) {
        const unsigned char* p = data_ + offset_[k];
        // Strictly ascending, so a length has one class and a greater class means a greater
        // length. That lets the smallest and greatest class of a block stand for its shortest and
        // longest document. None or one class leaves nothing to compare.
        for (std::uint32_t c = 1; c < classes_; ++c) {
            if (codec::get32(p + 4 * c) <= codec::get32(p + 4 * (c - 1))) {
                throw Corrupt("segment: the class lengths are not ascending");
            }
        }
    } else if (k == class_codes_section) {
        // The loop below compares three sections with one another, so the other two must have
        // passed by themselves first.
        need(lengths_section);
        need(class_lengths_section);
        const std::uint32_t* len =
            reinterpret_cast<const std::uint32_t*>(data_ + offset_[lengths_section]);
        const std::uint32_t* by_class =
            reinterpret_cast<const std::uint32_t*>(data_ + offset_[class_lengths_section]);
        const unsigned char* codes = data_ + offset_[k];
        std::uint64_t total = 0;
        for (std::uint32_t d = 0; d < docs_; ++d) {
            const std::uint32_t c = code_at(codes, code_width_, d);
            // The range test comes first because c indexes by_class.
            if (c >= classes_ || by_class[c] != len[d]) {
                throw Corrupt("segment: a document's length class differs from its length");
            }
            // A u64 cannot overflow here: there are fewer than 2**32 documents, each of a u32
            // length.
            total += len[d];
        }
        if (total != total_length_) {
            throw Corrupt("segment: the total length differs from the documents' lengths");
        }
    }
    // Done last, so a thread that sees the bit also sees a finished check. An atomic or, since
    // another thread may be setting a different section's bit at the same moment.
    checked_.fetch_or(1u << k, std::memory_order_acq_rel);
}

const std::uint32_t* Segment::lengths() const {
    need(class_codes_section);  // which checks the lengths against the classes
    return reinterpret_cast<const std::uint32_t*>(data_ + offset_[lengths_section]);
}

// The check of the codes also takes in the class lengths, so a class read from one can index the
// other.
const std::uint32_t* Segment::class_lengths() const {
    need(class_codes_section);
    return reinterpret_cast<const std::uint32_t*>(data_ + offset_[class_lengths_section]);
}

const unsigned char* Segment::class_codes() const {
    need(class_codes_section);
    return data_ + offset_[class_codes_section];
}

const Lexicon& Segment::lexicon() const {
    need(lexicon_index_section);
    need(lexicon_blocks_section);
    return lexicon_;
}

// Verifies just this term's bytes, on each call, as no record is kept of terms already read. The
// entry's offsets count from the start of the postings section, so it must come from this
// segment's lexicon. The reader points at the segment's bytes and at origin_, so the segment must
// outlive it.
PostingsReader Segment::postings(const LexiconEntry& e) const {
    const unsigned char* base = data_ + offset_[postings_section];
    if (verify_ != nullptr) {
        with_origin(origin_,
                    [&] { verify_->check(base + e.postings, e.postings_end - e.postings); });
    }
    return PostingsReader(base + e.postings, base + e.postings_end, e.df, docs_, &origin_);
}

// A term of 128 documents or fewer has one block and nothing to skip, so it gets an empty table.
// Beyond that the blocks come from the segment where it holds them, else from a table built once
// and kept.
BlockSkips Segment::skips(const LexiconEntry& e) const {
    if (e.df <= codec::block) {
        return {};
    }
    return holds_skips_ ? held_skips(e) : built_skips(e);
}

BlockSkips Segment::held_skips(const LexiconEntry& e) const {
    need(skip_terms_section);
    const unsigned char* p = data_ + offset_[skip_terms_section];
    // the term among those of more than one block, by where its postings start
    std::uint64_t lo = 0, hi = skip_terms_;
    // A lower bound: lo ends at the first entry that does not start before e.postings. With starts
    // 0, 400, 900 and a term at 400, mid 1 sets hi to 1, mid 0 sets lo to 1, and the search stops
    // at entry 1.
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (codec::get64(p + skip_term_size * mid) < e.postings) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    // When the search ran off the end there is no entry to read, and 0 stands in until the test
    // below throws.
    const std::uint64_t first = lo < skip_terms_ ? codec::get64(p + skip_term_size * lo + 8) : 0;
    const std::uint64_t n = blocks_of(e.df);
    // lo is tested first so that the entry is not read past the section. A start that merely comes
    // after e.postings means the term is not listed.
    if (lo == skip_terms_ || codec::get64(p + skip_term_size * lo) != e.postings ||
        n > skip_blocks_ - first) {
        with_origin(origin_,
                    [] { throw Corrupt("skips: a term of many blocks has no skip data"); });
    }
    const BlockSkip* b =
        reinterpret_cast<const BlockSkip*>(data_ + offset_[skip_blocks_section]) + first;
    // The table of bits exists only with a verifier; without one the word is null and the check is
    // passed over. Entry 70 is bit 6 of word 1.
    std::atomic<std::uint64_t>* word = skips_checked_ ? &skips_checked_[lo / 64] : nullptr;
    const std::uint64_t bit = std::uint64_t{1} << lo % 64;
    if (word != nullptr && (word->load(std::memory_order_acquire) & bit) == 0) {
        with_origin(origin_, [&] {
            // The bytes are verified before their values are compared.
            verify_->check(reinterpret_cast<const unsigned char*>(b), sizeof(BlockSkip) * n);
            // what a cursor relies on: blocks in order within the postings,
            // their last documents ascending, their classes the segment's
            const std::uint64_t length = e.postings_end - e.postings;
            for (std::uint64_t j = 0; j < n; ++j) {
                const bool in_order =
                    j == 0 ? b[0].offset == 0
                           : b[j].offset > b[j - 1].offset && b[j].last > b[j - 1].last;
                if (!in_order || b[j].offset >= length || b[j].last >= docs_ ||
                    b[j].min_class > b[j].max_class || b[j].max_class >= classes_) {
                    throw Corrupt("skips: a term's blocks are out of order");
                }
            }
        });
        // Set once the whole table has passed. A term that fails keeps its bit clear and throws
        // again at its next use, and two threads that meet here just check it twice.
        word->fetch_or(bit, std::memory_order_acq_rel);
    }
    return {b, static_cast<std::size_t>(n)};
}

// Finds or builds the table of a segment that holds none. The key is where the term's postings
// start, which tells apart terms whose postings follow one another. The view returned points into
// the table kept in skips_, so it lives no longer than the segment.
BlockSkips Segment::built_skips(const LexiconEntry& e) const {
    {
        std::lock_guard<std::mutex> lock(skips_mutex_);
        const auto it = skips_.find(e.postings);
        if (it != skips_.end()) {
            return {it->second->data(), it->second->size()};
        }
    }
    // built outside the lock: a term decoded twice at once is harmless
    auto table = std::make_unique<std::vector<BlockSkip>>();
    table->reserve(static_cast<std::size_t>(blocks_of(e.df)));
    block_skips(postings(e), class_codes(), code_width_, *table);
    std::lock_guard<std::mutex> lock(skips_mutex_);
    // Another thread may have stored its table in the meantime. That one stays, because views of
    // it may already be in use, and the one built here is dropped.
    auto& slot = skips_[e.postings];
    if (!slot) {
        slot = std::move(table);
    }
    return {slot->data(), slot->size()};
}

// Covers the bytes alone, padding included, and says nothing of whether the sections make sense.
// With no verifier it does nothing.
void Segment::check_bytes() const {
    if (verify_ != nullptr) {
        with_origin(origin_, [&] { verify_->check(data_, size_); });
    }
}

// The full check: each section by itself, then a walk over the lexicon that decodes each term's
// postings and compares the sections with one another. It reads the whole segment, where the other
// methods check just what they use.
void Segment::check_all() const {
    for (std::size_t k = 0; k < sections; ++k) {
        need(static_cast<Section>(k));
    }
    // check() passes over the bytes of the postings, so they are verified here in one piece.
    if (verify_ != nullptr) {
        with_origin(origin_, [&] {
            verify_->check(data_ + offset_[postings_section], length_[postings_section]);
        });
    }
    auto walker = lexicon().walk();
    LexiconEntry e;
    std::string last;
    std::uint64_t end = 0;
    std::uint32_t doc[codec::block], count[codec::block];
    std::uint64_t skipped = 0, blocks = 0;
    std::vector<BlockSkip> want;
    while (walker.next(e)) {
        // The first term has no term before it; last is still empty then, and an empty first term
        // would wrongly count as a repeat.
        if (e.number > 0 && walker.term() <= last) {
            throw Corrupt("lexicon: terms out of order or listed twice");
        }
        last.assign(walker.term());
        // Each term must start where the one before ended, the first at 0. With the test after the
        // loop that the last one ends the section, each byte of the postings belongs to exactly
        // one term.
        if (e.postings != end) {
            throw Corrupt("lexicon: a term's postings do not follow the one before");
        }
        end = e.postings_end;
        PostingsReader r = postings(e);
        // The body is empty because the reader is run for the errors it throws; what it decodes is
        // not used.
        while (r.next(doc, count) != 0) {
        }
        if (holds_skips_ && e.df > codec::block) {
            // the term's skip data is its postings' blocks, in its place
            const BlockSkips held = skips(e);
            // Where this term's entry should lie. The address is read only after skipped is known
            // to be short of the end. Terms of 300 and 200 documents take 3 and 2 blocks, so their
            // entries must give first blocks 0 and 3.
            const unsigned char* t = data_ + offset_[skip_terms_section] + skip_term_size * skipped;
            if (skipped == skip_terms_ || codec::get64(t) != e.postings ||
                codec::get64(t + 8) != blocks) {
                throw Corrupt("skips: the terms' skip data differs from the lexicon");
            }
            want.clear();
            block_skips(postings(e), class_codes(), code_width_, want);
            // Comparing raw bytes works because BlockSkip has no padding: one u64 and four u32
            // fill its 24 bytes.
            if (held.size() != want.size() ||
                std::memcmp(held.begin(), want.data(), sizeof(BlockSkip) * want.size()) != 0) {
                throw Corrupt("skips: a term's skip data differs from its postings");
            }
            ++skipped;
            blocks += want.size();
        }
    }
    if (end != length_[postings_section]) {
        throw Corrupt("postings: bytes after the last term's");
    }
    // Catches entries or blocks left over that no term of the lexicon accounts for.
    if (skipped != skip_terms_ || blocks != skip_blocks_) {
        throw Corrupt("skips: the terms' skip data differs from the lexicon");
    }
}

// Returns the segment itself when it holds skip data already, else a rewritten copy in memory. The
// caller may get back what it passed in, still without skip data, when the copy cannot be made.
std::shared_ptr<const Segment> Segment::with_skips(std::shared_ptr<const Segment> s) {
    if (s->holds_skips_) {
        return s;
    }
    // Outside the try on purpose to the result: bytes that fail verification throw to the caller,
    // while a Corrupt raised further down gives back the segment as it was.
    s->check_bytes();
    // the same lexicon and postings, their blocks found as they are written;
    // a segment that does not read back whole (terms out of order, postings
    // that do not follow one another or do not decode: a file's, which
    // fails where it is used) stays as it is, without them
    try {
        SegmentWriter out;
        auto walker = s->lexicon().walk();
        LexiconEntry e;
        std::uint64_t end = 0;
        while (walker.next(e)) {
            // The postings are copied below as one run, so the offsets in the new lexicon hold
            // only if the terms' ranges follow one another without gaps.
            if (e.postings != end) {
                return s;
            }
            end = e.postings_end;
            out.add_encoded(walker.term(), e.df, e.postings_end - e.postings);
        }
        if (end != s->length_[postings_section]) {
            return s;
        }
        const unsigned char* p = s->data_ + s->offset_[postings_section];
        out.append_encoded(std::vector<unsigned char>(p, p + end));
        const std::uint32_t* lengths = s->lengths();
        // finish() works out the length classes anew from the lengths and decodes the postings to
        // find the blocks.
        return out.finish(std::vector<std::uint32_t>(lengths, lengths + s->docs_));
    } catch (const Corrupt&) {
        return s;
    }
}

// --- building ------------------------------------------------------------

/// Slices of bytes in zeroed pages that never move. A term's postings start
/// in a slice of 16 bytes; its last 4 bytes hold a marker (the slice's level
/// + 1, never 0) until it is full, then the link to the next slice, twice as
/// large up to 256 bytes. Links count 8-byte units from the pool's start.
struct SegmentBuilder::Pool {
    static constexpr std::size_t page = std::size_t{1} << 20;
    static constexpr std::size_t link = 4;
    static constexpr unsigned top_level = 4;
    std::vector<std::unique_ptr<unsigned char[]>> pages;
    // Starts as if a page were full, so the first take() allocates one.
    std::size_t used = page;  // in the last page

    // Levels 0 to 4 give 16, 32, 64, 128 and 256 bytes, the last 4 of which are kept for the
    // marker or link.
    static std::size_t slice_size(unsigned level) { return std::size_t{16} << level; }

    // A position counts bytes over the pages laid end to end. A slice never crosses a page, so a
    // pointer from here can be followed to the end of its slice.
    unsigned char* at(std::uint64_t pos) { return pages[pos / page].get() + pos % page; }
    const unsigned char* at(std::uint64_t pos) const {
        return pages[pos / page].get() + pos % page;
    }

    /// A new slice of the level; its position.
    std::uint64_t take(unsigned level) {
        const std::size_t size = slice_size(level);
        // A slice that does not fit leaves the rest of the page unused. Sizes are multiples of 16,
        // so positions are too, which is why a link can count in units of 8 bytes; 32 bits of
        // those reach 32 GiB.
        if (used + size > page) {
            pages.push_back(std::make_unique<unsigned char[]>(page));
            used = 0;
        }
        const std::uint64_t pos = (pages.size() - 1) * page + used;
        used += size;
        // The bytes before the marker stay zero until written. append() depends on it: a zero byte
        // at the tail is free, any other is a marker.
        at(pos)[size - link] = static_cast<unsigned char>(level + 1);
        return pos;
    }

    // Whole pages, with the parts not handed out yet.
    std::size_t bytes() const { return pages.size() * page; }

    /// Reads back the bytes of one term's slices.
    class Reader {
    public:
        // head must be the first slice of a term that has postings. Its data ends 12 bytes in,
        // where the link lies.
        Reader(const Pool& pool, std::uint64_t head)
            : pool_(pool), pos_(head), end_(head + slice_size(0) - link) {}

        // Follows the link when the data of a slice is used up. The last slice holds a marker
        // there and no link, so the caller must stop after the bytes that were written; finish()
        // does so by counting postings.
        unsigned char next() {
            if (pos_ == end_) {
                std::uint32_t unit;
                std::memcpy(&unit, pool_.at(pos_), link);
                // Has to grow just as append() does, since a link does not tell the size of its
                // slice: levels 0, 1, 2, 3, 4, then 4 again.
                level_ = std::min(level_ + 1, top_level);
                pos_ = std::uint64_t{unit} * 8;
                end_ = pos_ + slice_size(level_) - link;
            }
            return *pool_.at(pos_++);
        }

        // Seven bits a byte, lowest first, the high bit set while more follow: AC 02 in hex gives
        // 44 + (2 << 7) = 300.
        std::uint64_t varint() {
            std::uint64_t v = 0;
            for (unsigned shift = 0;; shift += 7) {
                const unsigned char b = next();
                v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
                if (b < 0x80) {
                    return v;
                }
            }
        }

    private:
        const Pool& pool_;
        std::uint64_t pos_;
        std::uint64_t end_;
        unsigned level_ = 0;
    };
};

SegmentBuilder::SegmentBuilder() : pool_(std::make_unique<Pool>()) {}
SegmentBuilder::~SegmentBuilder() = default;

// Ids are dense from 0, so an id equal to the size of the per-term arrays is a new term, and the
// five arrays grow together by one. UINT32_MAX as last document means none yet, which works as
// end() lets no document have that number.
TermId SegmentBuilder::intern(std::string_view term) {
    const TermId t = vocab_.intern(term);
    if (t == last_doc_.size()) {
        last_doc_.push_back(UINT32_MAX);
        count_.push_back(0);
        df_.push_back(0);
        head_.push_back(0);
        tail_.push_back(0);
    }
    return t;
}

// count_ is zero between documents, so a count of zero here means the first sight of the term in
// this document, and the term is listed once however often it occurs.
void SegmentBuilder::token(TermId t) {
    if (count_[t]++ == 0) {
        current_.push_back(t);
    }
    ++length_;
}

// For a count known beforehand. The term is listed without a test, so it may come only once per
// document and not along with token(). A count of 0 still makes a posting. The length stops at
// UINT32_MAX instead of wrapping.
void SegmentBuilder::add(TermId t, std::uint32_t count) {
    current_.push_back(t);
    count_[t] = count;
    length_ = count > UINT32_MAX - length_ ? UINT32_MAX : length_ + count;
}

// Closes the current document, whose number is the count of those before it; numbers therefore
// ascend within each term, as the gaps need. Just the counts of the terms listed are reset, so the
// cost follows the document and not the vocabulary. A document without terms still takes a number
// and a length of 0.
void SegmentBuilder::end() {
    if (lengths_.size() >= UINT32_MAX) {
        throw std::length_error("a segment holds at most 2**32 - 1 documents");
    }
    const auto doc = static_cast<std::uint32_t>(lengths_.size());
    for (const TermId t : current_) {
        append(t, doc, count_[t]);
        count_[t] = 0;
    }
    current_.clear();
    lengths_.push_back(length_);
    length_ = 0;
}

// Encodes one posting as one or two varints and writes them at the term's tail, adding slices as
// needed. Documents must come in ascending order for each term.
void SegmentBuilder::append(TermId t, std::uint32_t doc, std::uint32_t count) {
    unsigned char bytes[20];
    std::size_t n = 0;
    auto put = [&](std::uint64_t v) {
        while (v >= 0x80) {
            bytes[n++] = static_cast<unsigned char>((v & 0x7f) | 0x80);
            v >>= 7;
        }
        bytes[n++] = static_cast<unsigned char>(v);
    };
    // The first document is stored as it is, later ones as the documents skipped: 7 after 4 gives
    // 2. With a count of 1 that becomes the single value 5; with a count of 3 it becomes 4 and
    // then 1.
    const std::uint64_t gap = last_doc_[t] == UINT32_MAX ? doc : doc - last_doc_[t] - 1;
    put(gap * 2 + (count == 1 ? 1 : 0));
    if (count != 1) {
        // A count of 0 wraps to 4294967294, and finish() gets 0 back by adding 2 and cutting to 32
        // bits.
        put(static_cast<std::uint32_t>(count - 2));  // mod 2**32
    }
    Pool& pool = *pool_;
    // The first slice is taken with the first posting, so a term that was interned but never used
    // takes none.
    if (df_[t] == 0) {
        head_[t] = pool.take(0);
        tail_[t] = head_[t];
    }
    std::uint64_t pos = tail_[t];
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char* p = pool.at(pos);
        // The tail rests on the next byte to write, which is zero while the slice has room. The
        // marker is the level + 1, which is also the level of the next slice, capped at the top
        // one. The link then replaces the marker's four bytes.
        if (*p != 0) {  // the marker: this slice is full
            const unsigned level = std::min<unsigned>(*p, Pool::top_level);
            const std::uint64_t next = pool.take(level);
            const auto unit = static_cast<std::uint32_t>(next / 8);
            std::memcpy(pool.at(pos), &unit, Pool::link);
            pos = next;
            p = pool.at(pos);
        }
        *p = bytes[i];
        ++pos;
    }
    // The tail may stop right on a marker; the next slice is taken only when another byte comes.
    tail_[t] = pos;
    last_doc_[t] = doc;
    ++df_[t];
}

// An estimate in bytes: the pages, the terms' text, a fixed sum per term and the room held for
// lengths.
std::size_t SegmentBuilder::memory() const {
    const std::size_t per_term =
        sizeof(std::uint32_t) * 3 + sizeof(std::uint64_t) * 2 + sizeof(std::size_t) + 8;
    return pool_->bytes() + vocab_.bytes().size() + per_term * vocab_.size() +
           sizeof(std::uint32_t) * lengths_.capacity();
}

// Turns what was gathered into a segment and leaves the builder empty. A document still open with
// terms in it is closed first; one without terms counts only if end() was called for it.
std::shared_ptr<const Segment> SegmentBuilder::finish() {
    if (!current_.empty() || length_ != 0) {
        end();
    }
    InterruptPoll poll;
    const std::size_t terms = vocab_.size();

    // terms in byte order
    std::vector<TermId> order(terms);
    for (TermId t = 0; t < terms; ++t) {
        order[t] = t;
    }
    // Ids follow first sight, while check_all() demands that a lexicon's terms ascend.
    std::sort(order.begin(), order.end(),
              [&](TermId a, TermId b) { return vocab_.term(a) < vocab_.term(b); });
    poll(terms);

    SegmentWriter out;
    std::vector<std::uint32_t> doc, count;
    for (const TermId t : order) {
        const std::uint32_t n = df_[t];
        doc.resize(n);
        count.resize(n);
        Pool::Reader in(*pool_, head_[t]);
        // Starting at -1 lets the first document follow the same rule as the rest. Values 9, then
        // 4 and 1: 9 gives document -1 + 1 + 4 = 4 with count 1; 4 gives 4 + 1 + 2 = 7, and the 1
        // after it a count of 3.
        std::int64_t last = -1;
        for (std::uint32_t e = 0; e < n; ++e) {
            const std::uint64_t v = in.varint();
            last += 1 + static_cast<std::int64_t>(v >> 1);
            doc[e] = static_cast<std::uint32_t>(last);
            count[e] = (v & 1) != 0 ? 1 : static_cast<std::uint32_t>(in.varint() + 2);  // mod 2**32
        }
        out.add(vocab_.term(t), doc.data(), count.data(), n);
        poll(4 + n);
    }
    // Swapping with an empty vector gives the memory back, where clear() would keep it. This and
    // the lines below run before out.finish(), so the builder's memory is gone by the time the
    // segment's buffer is allocated.
    std::vector<std::uint32_t>().swap(doc);
    std::vector<std::uint32_t>().swap(count);
    pool_ = std::make_unique<Pool>();
    vocab_.clear();
    for (auto* v : {&last_doc_, &count_, &df_}) {
        std::vector<std::uint32_t>().swap(*v);
    }
    std::vector<std::uint64_t>().swap(head_);
    std::vector<std::uint64_t>().swap(tail_);
    std::vector<std::uint32_t> lengths;
    lengths.swap(lengths_);
    return out.finish(std::move(lengths));
}

// --- writing ----------------------------------------------------------------

std::shared_ptr<const Segment> map_segment(int fd, std::size_t size);

// Encodes a term's postings at the end of the current chunk. The size is tested before the term
// and not within it, so a term's bytes stay together and a chunk may run past its nominal size;
// the extra sixteenth reserved takes up small overruns. With a spill file a full chunk is written
// out and its room reused, else chunks pile up in memory.
void SegmentWriter::add(std::string_view term, const std::uint32_t* doc, const std::uint32_t* count,
                        std::size_t n) {
    if (chunks_.empty() || chunks_.back().size() >= chunk) {
        if (spill_ >= 0 && !chunks_.empty()) {  // to the file, and the room used again
            platform::write_at(spill_, chunks_.back().data(), chunks_.back().size(), spilled_);
            spilled_ += chunks_.back().size();
            chunks_.back().clear();
        } else {
            chunks_.emplace_back();
            chunks_.back().reserve(chunk + (chunk >> 4));
        }
    }
    std::vector<unsigned char>& out = chunks_.back();
    const std::size_t before = out.size();
    encode_postings(out, doc, count, n);
    const std::size_t length = out.size() - before;
    lexicon_.add(term, n, length);
    // Until the line below, postings_ is still where this term starts.
    note(n, length);
    postings_ += length;
}

// Takes bytes already encoded, whose terms are entered separately through add_encoded(); neither
// the lexicon nor postings_ changes here. They must come in the order of those terms.
void SegmentWriter::append_encoded(std::vector<unsigned char> bytes) {
    if (spill_ < 0) {
        chunks_.push_back(std::move(bytes));
        return;
    }
    for (auto& c : chunks_) {  // what add() left in memory goes first
        platform::write_at(spill_, c.data(), c.size(), spilled_);
        spilled_ += c.size();
        c.clear();
    }
    platform::write_at(spill_, bytes.data(), bytes.size(), spilled_);
    spilled_ += bytes.size();
}

namespace {

/// The distinct lengths of documents, ascending, and the place of each
/// length among them: counted in a table when the lengths are at most a few
/// times the documents (a segment's usually are), else sorted.
struct LengthCodes {
    std::vector<std::uint32_t> lengths;
    std::vector<std::uint32_t> place;  // by length, where the table is used

    explicit LengthCodes(const std::vector<std::uint32_t>& of) {
        const std::uint32_t most = of.empty() ? 0 : *std::max_element(of.begin(), of.end());
        // Chooses between the two ways. For 1000 documents the table serves up to a greatest
        // length of 8099; from 8100 on, 8100 / 4 = 2025 exceeds 2024 and the lengths are sorted.
        if (most / 4 > of.size() + 1024) {
            lengths = of;
            std::sort(lengths.begin(), lengths.end());
            lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
            return;
        }
        // Each entry is first a mark that the length occurs, then its place. Lengths 5, 3, 5 mark
        // 3 and 5, and end with places 0 and 1. The table has at least one entry, even for no
        // documents, which is how code() knows that it is in use.
        place.assign(std::size_t{most} + 1, 0);
        for (const std::uint32_t l : of) {
            place[l] = 1;
        }
        for (std::uint32_t l = 0; l <= most; ++l) {
            if (place[l] != 0) {
                place[l] = static_cast<std::uint32_t>(lengths.size());
                lengths.push_back(l);
            }
        }
    }

    // The length must be one that the constructor saw; for another, both ways give a place that
    // means nothing.
    std::uint32_t code(std::uint32_t length) const {
        if (!place.empty()) {
            return place[length];
        }
        return static_cast<std::uint32_t>(std::lower_bound(lengths.begin(), lengths.end(), length) -
                                          lengths.begin());
    }
};

}  // namespace

// Works out where each section goes, fills them in, and opens the result. In memory the segment is
// one buffer. With an output file the buffer holds what precedes the postings, and these are
// copied from the spill file and the chunks. The skip data comes last in both cases, since it is
// found by decoding the postings in place.
std::shared_ptr<const Segment> SegmentWriter::finish(std::vector<std::uint32_t> lengths) {
    const std::size_t docs = lengths.size();
    // length classes: the distinct lengths ascending, a code per document
    const LengthCodes classes(lengths);
    const std::vector<std::uint32_t>& by_class = classes.lengths;
    const unsigned width = code_width_for(by_class.size());
    std::uint64_t total = 0;
    for (const std::uint32_t l : lengths) {
        total += l;
    }
    // In Section's order, and the same sums as open() expects.
    std::uint64_t length[Segment::sections] = {4 * docs,
                                               4 * by_class.size(),
                                               width * docs,
                                               8 * lexicon_.index().size(),
                                               lexicon_.blocks().size(),
                                               postings_,
                                               skip_term_size * skipped_.size(),
                                               sizeof(BlockSkip) * skip_blocks_};
    std::uint64_t offset[Segment::sections];
    // Offsets follow the order of the bytes. end is rounded after the last section too, so the
    // segment's size is a multiple of the alignment.
    std::uint64_t end = round_up(Segment::header_size + Segment::table_size);
    for (const Segment::Section k : byte_order) {
        offset[k] = end;
        end = round_up(end + length[k]);
    }
    // everything but the postings into memory; into the file, the postings
    // after it
    const std::uint64_t before_postings = offset[Segment::postings_section];
    auto buffer = std::make_shared<Buffer>(out_ >= 0 ? before_postings : end);
    unsigned char* b = buffer->bytes.get();
    std::memcpy(b, magic, sizeof magic);
    // Seven u64 from byte 8 on, in the order open() reads them.
    const std::uint64_t header[] = {docs,  lexicon_.terms(), total,       by_class.size(),
                                    width, skipped_.size(),  skip_blocks_};
    std::memcpy(b + 8, header, sizeof header);
    for (std::size_t k = 0; k < Segment::sections; ++k) {
        std::memcpy(b + Segment::header_size + 16 * k, &offset[k], 8);
        std::memcpy(b + Segment::header_size + 16 * k + 8, &length[k], 8);
    }
    copy_bytes(b + offset[Segment::lengths_section], lengths.data(), 4 * docs);
    copy_bytes(b + offset[Segment::class_lengths_section], by_class.data(), 4 * by_class.size());
    unsigned char* codes = b + offset[Segment::class_codes_section];
    for (std::size_t d = 0; d < docs; ++d) {
        const std::uint32_t c = classes.code(lengths[d]);
        if (width == 1) {
            codes[d] = static_cast<unsigned char>(c);
        } else if (width == 2) {
            codes[2 * d] = static_cast<unsigned char>(c);
            codes[2 * d + 1] = static_cast<unsigned char>(c >> 8);
        } else {
            std::memcpy(codes + 4 * d, &c, 4);
        }
    }
    copy_bytes(b + offset[Segment::lexicon_index_section], lexicon_.index().data(),
               8 * lexicon_.index().size());
    copy_bytes(b + offset[Segment::lexicon_blocks_section], lexicon_.blocks().data(),
               lexicon_.blocks().size());
    if (out_ >= 0) {
        // The skip sections are still zero in this write; they are written again once their
        // contents are known.
        platform::write_at(out_, b, before_postings, 0);
        std::uint64_t at = before_postings;
        std::vector<unsigned char> copy(chunk);
        for (std::uint64_t from = 0; from < spilled_;) {
            // A read may give fewer bytes than asked, so both positions advance by what came. None
            // at all before spilled_ is reached means the file has ended early.
            const std::size_t n = platform::read_at(
                spill_, copy.data(),
                static_cast<std::size_t>(std::min<std::uint64_t>(chunk, spilled_ - from)), from);
            if (n == 0) {
                throw std::runtime_error("a segment's postings file shrank while it was read");
            }
            platform::write_at(out_, copy.data(), n, at);
            at += n;
            from += n;
        }
        // What is still in memory was added after the spilled bytes, so it follows them.
        for (auto& c : chunks_) {
            platform::write_at(out_, c.data(), c.size(), at);
            at += c.size();
        }
        static const unsigned char zeros[Segment::align] = {};
        // Pads to the rounded end, less than one alignment unit away.
        platform::write_at(out_, zeros, end - at, at);
        // the skip data, found in the postings written, into its place before them
        const std::uint64_t skips_at = offset[Segment::skip_terms_section];
        // Mapping the file lets the postings be decoded without holding them in the buffer.
        const platform::Mapping written(out_, end);
        put_skips(written.data() + offset[Segment::postings_section], codes,
                  b + offset[Segment::skip_blocks_section], b + skips_at, width, docs);
        platform::write_at(out_, b + skips_at, before_postings - skips_at, skips_at);
        // Puts the writer back to its empty state; put_skips() has already reset its own two
        // members.
        chunks_.clear();
        lexicon_ = LexiconWriter();
        postings_ = 0;
        spilled_ = 0;
        return map_segment(out_, end);
    }
    unsigned char* post = b + offset[Segment::postings_section];
    for (auto& c : chunks_) {
        copy_bytes(post, c.data(), c.size());
        post += c.size();
        // Each chunk is freed as soon as it is copied, so the postings are not held twice over
        // until the end.
        std::vector<unsigned char>().swap(c);
    }
    put_skips(b + offset[Segment::postings_section], codes,
              b + offset[Segment::skip_blocks_section], b + offset[Segment::skip_terms_section],
              width, docs);
    chunks_.clear();
    lexicon_ = LexiconWriter();
    postings_ = 0;
    // The pointer shares ownership of the buffer, which thus lives as long as the segment keeps
    // it. There is no verifier, so open() marks the sections as checked.
    return Segment::open(b, end, std::shared_ptr<const void>(buffer, b), nullptr);
}

// Writes an entry and the blocks of each term noted as having more than one block. codes must be
// filled in already, as the classes are read from them.
void SegmentWriter::put_skips(const unsigned char* postings, const unsigned char* codes,
                              unsigned char* blocks, unsigned char* terms, unsigned width,
                              std::size_t docs) {
    std::vector<BlockSkip> table;
    std::uint64_t first = 0;
    for (std::size_t i = 0; i < skipped_.size(); ++i) {
        const Skipped& t = skipped_[i];
        table.clear();
        block_skips(PostingsReader(postings + t.postings, postings + t.postings + t.length, t.df,
                                   static_cast<std::uint32_t>(docs)),
                    codes, width, table);
        // The space for blocks was laid out from the noted document counts, so each table has to
        // be exactly that long, or the blocks of later terms would shift.
        if (table.size() != blocks_of(t.df)) {  // postings of fewer documents than noted
            throw Corrupt("postings: fewer documents than the lexicon gives");
        }
        // The pair that held_skips() searches for. Terms of 300 and 200 documents get first blocks
        // 0 and 3.
        const std::uint64_t entry[2] = {t.postings, first};
        std::memcpy(terms + skip_term_size * i, entry, sizeof entry);
        copy_bytes(blocks + sizeof(BlockSkip) * first, table.data(),
                   sizeof(BlockSkip) * table.size());
        first += table.size();
    }
    skipped_.clear();
    skip_blocks_ = 0;
}

// The segment is given the mapping to keep, so the bytes stay mapped as long as it holds on to it.
std::shared_ptr<const Segment> map_segment(int fd, std::size_t size) {
    auto mapping = std::make_shared<platform::Mapping>(fd, size);
    const unsigned char* data = mapping->data();
    return Segment::open(data, size, mapping, nullptr);
}

// Copies the segment's bytes to the start of the file and returns a segment that reads them from
// there; the one passed in is left as it is.
std::shared_ptr<const Segment> write_segment(int fd, const Segment& segment) {
    platform::write_at(fd, segment.data(), segment.size(), 0);
    return map_segment(fd, segment.size());
}

}  // namespace tallyrank
