// Opening an index file: the header and section table read and checked
// before anything larger, the file mapped or read, the checksums, and the
// model filled from what it holds.

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "index/format.hpp"
#include "index/index_file.hpp"
#include "model/registry.hpp"
#include "platform/platform.hpp"
#include "util/describe.hpp"
#include "util/memory.hpp"
#include "util/xxhash64.hpp"

namespace tallyrank {

using namespace index_format;

namespace {

// Turns an open file descriptor into a checked IndexFile, then moves its content into a model.
// open() trusts nothing it has not bounded yet: the version and table size come first, then the
// head, then the bytes, then the contents, each step using what the one before established.
// Segment bytes are left to ChunkVerifier, which the segments call as they are read and which
// shares one lifetime with the bytes. fill() hands out views into those bytes wherever it can, and
// moves the maps and vocabulary out of the object, so it can serve one model.
[[noreturn]] void bad(const std::string& what) { throw std::invalid_argument(what); }

// Looks at the first byte in memory of a 16-bit 1: it is 1 when the low byte comes first and 0
// otherwise. Arrays are used in place without swapping bytes, so the machine's order has to match
// the file's.
bool little_endian() {
    const std::uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

/// Reads n bytes at `offset` into `out`, all of them.
void read_all(int fd, unsigned char* out, std::size_t n, std::uint64_t offset) {
    if (!read_exactly(fd, out, n, offset)) {
        bad("truncated: the file shrank while it was read");
    }
}

// The base's pointer refers to memory held by the mapping member, so the pointer is good for as
// long as this object lives.
class MappedBytes final : public IndexBytes {
public:
    MappedBytes(int fd, std::size_t size) : mapping_(fd, size) {
        data_ = mapping_.data();
        size_ = size;
    }

private:
    platform::Mapping mapping_;
};

class OwnedBytes final : public IndexBytes {
public:
    OwnedBytes(int fd, std::size_t size) {
        // The size is rounded up to a whole number of alignment units: 100 bytes take 128.
        void* p = platform::allocate_aligned(align, align_up(size));
        if (p == nullptr) {
            throw std::bad_alloc();
        }
        // The buffer owns the memory before the read starts, because read_all may throw and the
        // memory must then be freed as the constructor unwinds.
        buffer_.reset(static_cast<unsigned char*>(p));
        read_all(fd, buffer_.get(), size, 0);
        data_ = buffer_.get();
        size_ = size;
    }

private:
    // Memory from allocate_aligned goes back through its matching call, not through delete.
    struct Free {
        void operator()(unsigned char* p) const { platform::free_aligned(p); }
    };
    std::unique_ptr<unsigned char, Free> buffer_;
};

/// The number of parameters of a class, by name; SIZE_MAX for an unknown one.
std::size_t parameter_count(const std::string& name) {
    std::vector<ParameterInfo> params;
    return parameters_of(name, params) ? params.size() : SIZE_MAX;
}

}  // namespace

// The verifier holds plain pointers into the bytes. Keeping both in one shared object lets a
// segment or array hold a single pointer that keeps the two alive, and gives the verifier a fixed
// address for the segments to refer to.
struct IndexFile::Opened {
    std::shared_ptr<const IndexBytes> bytes;
    ChunkVerifier verifier;
};

// --- the segments' chunks ---------------------------------------------------

ChunkVerifier::ChunkVerifier(const unsigned char* base, std::size_t size, const unsigned char* sums)
    : base_(base), size_(size), sums_(sums) {
    // A partial last chunk counts as one, and the bits are packed 64 to a word, both rounded up:
    // 65 chunks take two words.
    const std::size_t chunks = (size + chunk - 1) / chunk;
    done_ = std::make_unique<std::atomic<std::uint64_t>[]>((chunks + 63) / 64);
    for (std::size_t w = 0; w < (chunks + 63) / 64; ++w) {
        // Relaxed order is enough, since no other thread can see the object while it is being
        // built.
        done_[w].store(0, std::memory_order_relaxed);
    }
}

// Safe to call from several threads without a lock: two that meet the same unchecked chunk both
// compute its sum, which costs time but gives the same answer. A chunk that fails keeps its bit
// clear, so later reads of it throw again.
void ChunkVerifier::check(const unsigned char* p, std::size_t n) const {
    if (n == 0) {
        return;
    }
    // The range is tested by subtraction, so a huge n cannot wrap around and pass. The first
    // comparison also keeps p - base_ from being negative before it is cast.
    if (p < base_ || static_cast<std::size_t>(p - base_) > size_ ||
        n > size_ - static_cast<std::size_t>(p - base_)) {
        throw Corrupt("a read outside the segments' section");
    }
    const std::size_t from = static_cast<std::size_t>(p - base_);
    // Covers each chunk the range touches, even by one byte: a read of 2 bytes starting at chunk -
    // 1 checks chunks 0 and 1. The early return for n == 0 keeps the - 1 from wrapping.
    for (std::size_t c = from / chunk; c <= (from + n - 1) / chunk; ++c) {
        const std::uint64_t bit = std::uint64_t{1} << (c % 64);
        if ((done_[c / 64].load(std::memory_order_acquire) & bit) != 0) {
            continue;
        }
        const std::size_t begin = c * chunk;
        // The last chunk may be shorter than the others, and its stored sum covers just the bytes
        // it has.
        const std::size_t length = std::min(chunk, size_ - begin);
        if (index_checksum(base_ + begin, length) != get64(sums_ + 8 * c)) {
            throw Corrupt("segments: checksum mismatch in bytes " + std::to_string(begin) + " to " +
                          std::to_string(begin + length) + ", the file is corrupt");
        }
        // Set after the sum has matched, never before, so a set bit means checked bytes. An atomic
        // or is needed because 64 chunks share the word and other threads may be setting their own
        // bits.
        done_[c / 64].fetch_or(bit, std::memory_order_acq_rel);
    }
}

// --- opening ----------------------------------------------------------------

IndexFile IndexFile::open(int fd, bool map, const std::string& name, const FileIdentity* who) {
    if (!little_endian()) {
        bad("index files are little-endian; this machine is not");
    }
    const platform::FileStatus status = platform::file_status(fd);
    if (!status.regular) {
        bad("not a regular file");
    }
    const auto size = static_cast<std::size_t>(status.size);
    // Later subtractions of header_size from the size rely on this test.
    if (size < header_size) {
        bad("not an index file: " + std::to_string(size) + " bytes is shorter than the header");
    }
    // The header and the section table are read and checked first: the file
    // is mapped or read whole only once its sections are known to fill it,
    // so nothing larger than what they hold is taken.
    IndexFile f;
    f.name_ = name;
    if (who != nullptr) {
        f.who_ = *who;
        f.placed_ = true;
    }
    std::vector<unsigned char> head(header_size);
    read_all(fd, head.data(), header_size, 0);
    // check_version bounds the number of sections by the file's size, so the resize below cannot
    // be driven by a made-up count.
    const std::size_t table = entry_size * f.check_version(head.data(), size);
    if (f.version_ >= 4) {
        // The bytes read at offset 0 served to learn the version; from here the chosen head slot
        // replaces them, whichever of the two it is.
        head = f.read_heads(fd, size);
    } else {
        head.resize(header_size + table);
        read_all(fd, head.data() + header_size, table, header_size);
    }
    f.check_header(head.data(), size);
    f.opened_ = std::make_shared<Opened>();
    // From version 4 the state may end before the file: what follows is
    // another save's, unfinished.
    if (map) {
        f.bytes_ = std::make_shared<const MappedBytes>(fd, f.end_);
    } else {
        // Asked before the allocation, so a file too large for memory is refused before any of it
        // is read.
        memory::check_fits("tallyrank.index.load", static_cast<double>(f.end_));
        f.bytes_ = std::make_shared<const OwnedBytes>(fd, f.end_);
    }
    f.opened_->bytes = f.bytes_;
    // The head was read separately from the bytes now held. Comparing the two ensures that the
    // offsets check_header approved are those of the bytes in use, and not of a file rewritten in
    // between.
    if (std::memcmp(f.bytes_->data() + f.head_at_, head.data(), head.size()) != 0) {
        bad("the file changed while it was read");
    }
    if (f.version_ >= 3) {
        // Built after check_header, which has matched the number of sums to the number of chunks;
        // the verifier indexes the sums without a bound of its own.
        f.opened_->verifier = ChunkVerifier(f.items<unsigned char>(SEGMENTS), f.count(SEGMENTS),
                                            f.items<unsigned char>(CHUNK_SUMS));
    }
    f.check_contents();
    return f;
}

std::vector<unsigned char> IndexFile::read_heads(int fd, std::size_t size) {
    if (size < heads_end) {
        bad("truncated: " + std::to_string(size) + " bytes is shorter than the file's two heads (" +
            std::to_string(heads_end) + ")");
    }
    std::vector<unsigned char> heads(heads_end);
    read_all(fd, heads.data(), heads_end, 0);
    const long at = newest_head(heads.data());
    if (at < 0) {
        bad("header checksum mismatch: the header or section table is corrupt (in both heads)");
    }
    // Kept so that open() can compare the chosen slot, which need not be the one at the start of
    // the file.
    head_at_ = static_cast<std::uint64_t>(at);
    return {heads.begin() + at, heads.begin() + at + static_cast<long>(head_slot)};
}

// Reads fixed fields of the first header_size bytes alone, before any checksum has been verified,
// so the count it returns is bounded but not yet known to be what was written.
std::uint32_t IndexFile::check_version(const unsigned char* h, std::size_t size) {
    if (std::memcmp(h, magic, sizeof magic) != 0) {
        bad("not an index file (no index magic number)");
    }
    const std::uint32_t version = get32(h + 8);
    if (version > index_format_version) {
        bad("format version " + std::to_string(version) +
            " is newer than this tallyrank reads (up to " + std::to_string(index_format_version) +
            "); it was written by a later tallyrank");
    }
    if (version == 0) {
        bad("format version 0 does not exist");
    }
    version_ = version;
    const std::uint32_t count = get32(h + 12);
    // Dividing the room by the entry size avoids multiplying an unchecked count. From version 4
    // the table has to end before the generation field of its own head.
    if (version >= 4 && count > (generation_at - header_size) / entry_size) {
        bad("the section table (" + std::to_string(count) + " sections) does not fit its head");
    }
    if (count > (size - header_size) / entry_size) {
        bad("truncated: the section table (" + std::to_string(count) +
            " sections) ends past the end of the file");
    }
    return count;
}

// Verifies the head's checksum before using its other fields, then walks the section table once
// and records each section under its kind. Afterwards the recorded sections lie inside the state,
// are aligned and hold whole items, which is what items() and count() depend on.
void IndexFile::check_header(const unsigned char* h, std::size_t size) {
    const std::uint32_t count = get32(h + 12);
    const std::size_t head = header_size + entry_size * count;
    std::uint64_t sum;
    if (version_ >= 4) {
        sum = head_checksum(h);
    } else {
        xxh64::State state;
        state.update(h, 56);
        // The checksum field lies at byte 56 inside the range it covers, so it is hashed as eight
        // zero bytes, as if not yet filled in.
        const std::uint64_t zero = 0;
        state.update(&zero, 8);
        state.update(h + header_size, head - header_size);
        sum = state.digest();
    }
    if (sum != get64(h + 56)) {
        bad("header checksum mismatch: the header or section table is corrupt");
    }
    // The state's size: the file's up to version 3; from 4 the file may be
    // longer (a save appending after it that did not finish).
    const std::uint64_t file_size = get64(h + 32);
    // A file shorter than its state is refused in any version; being longer is accepted from
    // version 4, where end_ and not the file's size bounds the sections.
    if (file_size > size) {
        bad("truncated: the header gives " + std::to_string(file_size) + " bytes, the file has " +
            std::to_string(size));
    }
    if (version_ < 4 && file_size != size) {
        bad("the header gives " + std::to_string(file_size) + " bytes, the file has " +
            std::to_string(size));
    }
    end_ = file_size;
    if (version_ >= 4) {
        file_id_ = get64(h + file_id_at);
    }
    const char* name = reinterpret_cast<const char*>(h + 16);
    // A name that fills the whole field has no terminating zero, hence the bounded length.
    class_.assign(name, strnlen(name, class_field));
    if (parameter_count(class_) == SIZE_MAX) {
        bad("unknown model class " + describe_term(class_));
    }
    doc_n_ = get64(h + 40);
    std::uint64_t avgdl_bits = get64(h + 48);
    std::memcpy(&avgdl_, &avgdl_bits, 8);

    auto expected = sections_of(class_, version_);
    // The label is optional in version 2, so its presence is recognised by the count being one
    // more than the class requires.
    if (version_ == 2 && count == expected.size() + 1) {
        expected.push_back(LABEL);  // it may follow the last section
    }
    if (count != expected.size()) {
        bad("a " + class_ + " file has " + std::to_string(expected.size()) +
            " sections, this one " + std::to_string(count));
    }
    // Up to version 3 the sections follow one another, each at the first
    // multiple of 64 after the one before. From 4 so do all but the
    // segments', which lies after the heads, anywhere a gap between two of
    // them (or before the first) fits it exactly: a save appending leaves it
    // where it began, grown to the end of the file, and the rest follow it.
    const IndexSection segments_entry = [&] {
        if (version_ < 4) {
            return IndexSection{};
        }
        // Read ahead of the loop, because sections listed earlier in the table are tested against
        // its extent. The entry itself is checked when the loop reaches it.
        const unsigned char* e = h + header_size + entry_size * place_of(SEGMENTS);
        return IndexSection{SEGMENTS, 1, get64(e + 8), get64(e + 16), 0};
    }();
    bool gap_used = false;
    // Two ends are tracked: at is the end of the sections laid in sequence, leaving out the
    // segments from version 4, and last is the furthest end of any section.
    std::uint64_t at = version_ >= 4 ? heads_end : head;
    std::uint64_t last = at;
    sections_.assign(KIND_END, IndexSection{});
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* e = h + header_size + entry_size * i;
        IndexSection s{get32(e), get32(e + 4), get64(e + 8), get64(e + 16), get64(e + 24)};
        const Kind kind = expected[i];
        const std::string name_of = section_name(kind);
        // On disk a section's number is its place in the class's list, counted from 1. A version 2
        // label has a number of its own.
        const std::uint32_t number =
            version_ == 2 && kind == LABEL ? v2_label_number : static_cast<std::uint32_t>(i + 1);
        if (s.kind != number) {
            bad("section " + std::to_string(i) + " has kind " + std::to_string(s.kind) +
                ", expected " + std::to_string(number) + " (" + kinds[kind].name + ")");
        }
        // From here the in-memory kind replaces the number on disk, since sections_ is indexed by
        // kind and check_checksums reads it back.
        s.kind = kind;
        if (s.item != kinds[kind].item) {
            bad(name_of + ": items of " + std::to_string(s.item) + " bytes, expected " +
                std::to_string(kinds[kind].item));
        }
        if (s.offset % align != 0) {
            bad(name_of + ": offset " + std::to_string(s.offset) + " is not 64-byte aligned");
        }
        const bool apart = version_ >= 4 && kind == SEGMENTS;
        const std::uint64_t after = apart ? heads_end : at;
        if (s.offset < after) {
            bad(name_of + ": offset " + std::to_string(s.offset) +
                " overlaps what comes before it (ends at " + std::to_string(after) + ")");
        }
        // Compared by subtraction so that an offset and length whose sum overflows cannot pass;
        // the first test keeps end_ - s.offset from wrapping.
        if (s.offset > end_ || s.length > end_ - s.offset) {
            bad(name_of + ": offset " + std::to_string(s.offset) + " and length " +
                std::to_string(s.length) + " run past the end of the file (" +
                std::to_string(end_) + " bytes)");
        }
        if (s.length % s.item != 0) {
            bad(name_of + ": length " + std::to_string(s.length) +
                " is not a whole number of items");
        }
        const IndexSection& g = segments_entry;
        // Two ranges overlap when each starts before the other ends. Empty sections take no room
        // and are left out, as they may share an offset with a neighbour.
        if (!apart && version_ >= 4 && s.length > 0 && g.length > 0 &&
            s.offset < g.offset + g.length && g.offset < s.offset + s.length) {
            bad(name_of + ": offset " + std::to_string(s.offset) + " overlaps " +
                section_name(SEGMENTS));
        }
        if (!apart && s.offset != align_up(at)) {
            // The one jump allowed is over the segments, and it must land exactly behind them.
            // With at = 10000 and segments of 5000 bytes at 10048, the next section has to start
            // at align_up(15048) = 15104. std::min keeps the subtraction from wrapping when the
            // segments' offset is past the end.
            const bool fits = version_ >= 4 && !gap_used && g.offset >= at &&
                              g.length <= end_ - std::min(g.offset, end_) &&
                              s.offset == align_up(g.offset + g.length);
            if (!fits) {
                bad(name_of + ": offset " + std::to_string(s.offset) + " leaves a gap after " +
                    std::to_string(at) + ": sections follow one another");
            }
            gap_used = true;
        }
        if (!apart) {
            at = s.offset + s.length;
        }
        // A maximum is needed because the segments may be the last thing in the state while other
        // sections come later in the table.
        last = std::max(last, s.offset + s.length);
        sections_[kind] = s;
    }
    // Bytes after the last section would be covered by no checksum, so the state has to end where
    // its sections do.
    if (last != end_) {
        bad("the sections end at " + std::to_string(last) +
            (version_ >= 4 ? ", the header gives " : ", the file has ") + std::to_string(end_) +
            " bytes");
    }
    if (version_ >= 3) {
        const std::uint64_t chunks = (sections_[SEGMENTS].length + chunk - 1) / chunk;
        if (sections_[CHUNK_SUMS].length != 8 * chunks) {
            bad(section_name(CHUNK_SUMS) + ": " + std::to_string(sections_[CHUNK_SUMS].length / 8) +
                " sums for " + std::to_string(chunks) + " chunks");
        }
    }
}

std::string IndexFile::label() const {
    const IndexSection& s = sections_[LABEL];
    // A missing section has item 0 and no offset to read from. The length is passed explicitly, so
    // zero bytes within a label are kept.
    return s.item == 0 ? std::string() : std::string(items<char>(LABEL), s.length);
}

// Below 8 MiB the checks run one after another on this thread; above it they are split in two,
// with the same errors raised in the same order.
void IndexFile::check_contents() {
    constexpr std::size_t parallel_size = std::size_t{8} << 20;
    if (bytes_->size() < parallel_size) {
        check_checksums();
        check_structure();
        check_terms_distinct();
        return;
    }
    // The checksums take the longest pass: for a large file a second thread
    // takes them, then interns the terms, while this one checks the other
    // sections (checks that hold for any bytes) and reads the maps. Errors
    // are raised in the order one thread would meet them: a checksum
    // mismatch first.
    auto keep = [](std::exception_ptr& error, auto check) {
        // An exception that left the helper's function would end the process, so each step's error
        // is stored and raised later on this thread.
        try {
            check();
        } catch (...) {
            error = std::current_exception();
        }
    };
    std::exception_ptr sums_error, terms_error, sections_error, vocab_error, maps_error;
    // Runs before the split because both halves rely on the term ends it checks.
    keep(terms_error, [&] { check_structure(part_terms); });
    const bool terms_ok = !terms_error;
    auto second = [&, terms_ok] {
        keep(sums_error, [&] { check_checksums(); });
        if (terms_ok) {
            keep(vocab_error, [&] { check_structure(part_vocab); });
        }
    };
    std::thread helper;
    try {
        helper = std::thread(second);
    } catch (const std::system_error&) {
        // Doing the helper's work here gives the same result, just without the overlap in time.
        second();  // no thread to be had
    }
    if (terms_ok) {
        keep(sections_error, [&] { check_structure(part_sections); });
    }
    // The maps are read from sections that must have passed their checks, so an error there leaves
    // nothing sound to read.
    if (terms_ok && !sections_error) {
        keep(maps_error, [&] { read_maps(); });
    }
    // The helper writes sums_error, vocab_error and the vocabulary, so none of them may be read
    // before it has ended.
    if (helper.joinable()) {
        helper.join();
    }
    // With a damaged term section, for example, both the sums and the terms may fail; the checksum
    // error wins, as it names the cause.
    for (const auto& error : {sums_error, terms_error, sections_error, vocab_error}) {
        if (error) {
            std::rethrow_exception(error);
        }
    }
    // Left until the checksums have passed: a repeated term in damaged bytes is reported as
    // corruption instead.
    check_terms_distinct();
    if (maps_error) {
        std::rethrow_exception(maps_error);
    }
}

void IndexFile::check_terms_distinct() const {
    if (twice_ != no_term) {
        bad("the term " + describe_term(vocab_.term(twice_)) + " appears twice");
    }
}

void IndexFile::check_checksums() const {
    for (const auto& s : sections_) {
        if (s.item == 0 || (version_ >= 3 && s.kind == SEGMENTS)) {
            continue;  // the segments' chunks are checked as they are used
        }
        if (index_checksum(bytes_->data() + s.offset, s.length) != s.checksum) {
            bad(section_name(s.kind) + ": checksum mismatch, the file is corrupt");
        }
    }
}

// The test for item 0 gives a missing section a count of zero and avoids dividing by it.
std::size_t IndexFile::count(std::size_t kind) const {
    return sections_[kind].item == 0 ? 0 : sections_[kind].length / sections_[kind].item;
}

// --- the model ----------------------------------------------------------------

void IndexFile::open_segments() {
    // Each table item is a pair of words, the segment's offset within the segments' section and
    // its length.
    const auto* table = items<std::uint64_t>(SEGMENT_TABLE);
    const unsigned char* base = items<unsigned char>(SEGMENTS);
    const std::uint64_t size = count(SEGMENTS);
    std::uint64_t at = 0;
    std::uint64_t docs = 0;
    segments_.clear();
    // where the segments lie, and the state they were read in (version 4)
    FilePlace state;
    if (placed_ && version_ >= 4) {
        state = state_place(sections_[SEGMENTS].offset, sections_[SEGMENTS].length,
                            items<unsigned char>(CHUNK_SUMS));
        state.device = who_.device;
        state.inode = who_.inode;
        state.file_id = file_id_;
    }
    for (std::size_t i = 0; i < count(SEGMENT_TABLE); ++i) {
        const std::uint64_t offset = table[2 * i];
        const std::uint64_t length = table[2 * i + 1];
        // up to version 3 in order; from 4 wherever a save put them
        const std::uint64_t after = version_ >= 4 ? 0 : at;
        // length is compared with what is left after offset, which the test before it has shown to
        // be no more than size.
        if (offset % align != 0 || offset < after || offset > size || length > size - offset) {
            bad(section_name(SEGMENT_TABLE) + ": segment " + std::to_string(i) + " lies outside " +
                section_name(SEGMENTS) + " or overlaps the one before");
        }
        std::shared_ptr<const Origin> origin;
        if (!name_.empty()) {
            origin = std::make_shared<const Origin>(Origin{name_, i});
        }
        try {
            // The segment shares ownership of opened_, so the bytes and the verifier it points to
            // outlive this IndexFile if the segment does.
            segments_.push_back(Segment::open(base + offset, length,
                                              std::shared_ptr<const void>(opened_),
                                              &opened_->verifier, std::move(origin)));
        } catch (const Corrupt& e) {
            bad("segment " + std::to_string(i) + ": " + e.what());
        }
        if (placed_ && version_ >= 4) {
            // The table's offsets are relative to the section, while a recorded place is counted
            // from the start of the file.
            FilePlace place = state;
            place.offset = sections_[SEGMENTS].offset + offset;
            segments_.back()->set_place(std::make_shared<const FilePlace>(place));
        }
        docs += segments_.back()->docs();
        at = offset + length;
    }
    // Document numbers are 32 bits and start at 0, so exactly 2^32 documents still fit.
    if (docs > UINT32_MAX + std::uint64_t{1}) {
        bad("the segments hold more documents than document numbers reach");
    }
}

std::vector<std::vector<double>> IndexFile::tables(std::size_t kind, bool per_term) const {
    std::vector<std::vector<double>> out;
    const double* at = items<double>(kind);
    for (const auto& s : segments_) {
        // The segments' tables lie end to end with no stored starts: with 3 and 2 classes, the
        // first takes values 0 to 2 and the second 3 to 4. The order must be that of segments_.
        const std::size_t n = per_term ? s->terms() : s->classes();
        out.emplace_back(at, at + n);
        at += n;
    }
    return out;
}

// Later fields are built from earlier ones, so the order matters: freq comes before the df, idf
// and tf derived from it, and the parameters before the tf rule. The members moved out are left
// empty, so a second call would not give the same model.
void IndexFile::fill(Base& model) {
    const std::shared_ptr<const void> keep = opened_;
    if (!maps_read_) {
        read_maps();
    }
    const std::uint64_t* state = version_ >= 3 ? items<std::uint64_t>(STATE) : nullptr;
    model.doc_n = doc_n_;
    model.avgdl = avgdl_;
    model.freq = version_ >= 3 ? Corpus(segments_) : corpus_of_entries();
    if (state != nullptr && state[DL_DERIVED] != 0) {
        // One segment's lengths are already one array and can be viewed. Those of several segments
        // lie apart, so they are copied into one, in document order.
        if (segments_.size() == 1) {
            const Segment& s = *segments_[0];
            model.dl = Array<std::uint32_t>::view(s.lengths(), s.docs(), keep);
        } else {
            model.dl.clear();
            for (const auto& s : segments_) {
                for (std::uint32_t d = 0; d < s->docs(); ++d) {
                    model.dl.push_back(s->lengths()[d]);
                }
            }
        }
    } else {
        model.dl = Array<std::uint32_t>::view(items<std::uint32_t>(DL), count(DL), keep);
    }
    // Moved after freq is set, because corpus_of_entries looks terms up in vocab_.
    model.terms = std::move(vocab_);
    model.df.clear();
    if (state != nullptr && state[DF_DERIVED] != 0) {
        model.df = TermField::df_of(model.freq);
    } else {
        model.df.map() = std::move(df_);
    }
    model.idf.clear();
    if (state != nullptr && state[IDF_RULE] != 0) {
        // The state is an array of 64-bit words; this one carries the bits of a double, so they
        // are copied and not converted.
        double floor;
        std::memcpy(&floor, &state[IDF_FLOOR], 8);
        model.idf = TermField::idf_of(model.freq, static_cast<IdfKind>(state[IDF_RULE]),
                                      static_cast<std::size_t>(state[IDF_N]), floor);
    } else {
        model.idf.map() = std::move(idf_);
    }

    std::vector<std::shared_ptr<const Array<double>>> fills;
    const auto* fill_start = items<std::uint64_t>(FILL_START);
    const auto* fill_val = items<double>(FILL_VAL);
    // n fills are stored as n + 1 starts, and writing the bound as i + 1 keeps an empty section
    // from wrapping to a huge count.
    for (std::size_t i = 0; i + 1 < count(FILL_START); ++i) {
        fills.push_back(std::make_shared<const Array<double>>(Array<double>::view(
            fill_val + fill_start[i], fill_start[i + 1] - fill_start[i], keep)));
    }
    const Kind rows_kind = version_ == 1 ? V1_TF_ROWS : TF_ROWS;
    const auto* keys = items<TermId>(TF_KEYS);
    const auto* rows = items<unsigned char>(rows_kind);
    const auto* doc = items<std::uint32_t>(TF_DOC);
    const auto* weights = items<unsigned char>(TF_WEIGHTS);
    const auto* val = items<double>(V1_TF_VAL);  // version 1: coded into owned weights
    TermMap<Row> tf;
    // Rows store their end but not their start, so both running positions depend on visiting the
    // rows in file order. Ends 3, 3 and 7 give the first row entries 0 to 2, the second none and
    // the third 3 to 6.
    std::uint64_t begin = 0;
    std::uint64_t weights_end = 0;
    tf.assign(keys, count(TF_KEYS), [&](std::size_t r, Row& row) {
        std::uint64_t size, fill_bits, end, fill_index;
        std::uint32_t table = 0;
        if (version_ == 1) {
            RowRecordV1 v;
            std::memcpy(&v, rows + sizeof v * r, sizeof v);
            size = v.size, fill_bits = v.fill_bits, end = v.end, fill_index = v.fill;
        } else {
            RowRecord v;
            std::memcpy(&v, rows + sizeof v * r, sizeof v);
            size = v.size, fill_bits = v.fill_bits, end = v.end, table = v.table;
            // The marker for no per-document fill is turned into the one value tested below for
            // both record layouts.
            fill_index = v.fill == no_fill ? UINT64_MAX : v.fill;
        }
        row.size = size;
        std::memcpy(&row.fill.value, &fill_bits, 8);
        if (fill_index != UINT64_MAX) {
            row.fill.by_doc = fills[fill_index];
        }
        const std::size_t n = end - begin;
        if (n > 0) {
            row.doc = Array<std::uint32_t>::view(doc + begin, n, keep);
        }
        if (version_ == 1) {
            row.weight = ListedWeights::encode(val + begin, n);
        } else {
            // The place of a row's weights is worked out from where the previous row's ended, so
            // weights_end has to be carried forward even for a row with no bytes.
            const std::uint64_t at = weights_start(weights_end);
            const std::size_t length = ListedWeights::bytes_of(table, n);
            row.weight.table = table;
            if (length > 0) {
                row.weight.bytes = Array<unsigned char>::view(weights + at, length, keep);
            }
            weights_end = at + length;
        }
        begin = end;
    });
    auto columns_of = [&](Kind kind) {
        auto out = std::make_shared<std::vector<Array<double>>>();
        const double* at = items<double>(kind);
        for (const auto& s : segments_) {
            out->push_back(Array<double>::view(at, s->terms(), keep));
            at += s->terms();
        }
        return out;
    };
    // Set before the tf rule is built, since rule_as_set, count_rule and term_weight are asked of
    // this model.
    set_parameter_words(model, items<std::uint64_t>(PARAMS));
    model.tf.clear();
    if (state != nullptr && state[TF_RULE] != 0) {
        auto rule = std::make_shared<RowRule>();
        // The word holds the rule's kind and a flag saying its tables are derived, not stored; the
        // flag is masked off before the cast.
        rule->kind = static_cast<RowRule::Kind>(state[TF_RULE] & ~tables_derived);
        std::shared_ptr<const RowRule> again;
        if ((state[TF_RULE] & tables_derived) != 0) {
            again = model.rule_as_set();
            // A file can ask for derived tables that its class does not make, or makes for another
            // kind of rule. Either is refused here, before the tables are used.
            if (again == nullptr || again->kind != rule->kind) {
                bad(section_name(STATE) + ": the class makes no tables for its tf rule");
            }
        }
        if (rule->kind == RowRule::Kind::by_length) {
            rule->present = again ? again->present : tables(RULE_PRESENT, false);
            rule->absent = again ? again->absent : tables(RULE_ABSENT, false);
        } else if (rule->kind == RowRule::Kind::by_count) {
            rule->norm = again ? again->norm : tables(RULE_NORM, false);
            rule->params.assign(items<double>(RULE_PARAMS),
                                items<double>(RULE_PARAMS) + count(RULE_PARAMS));
            rule->count = count_rule(model);
        } else {
            rule->norm = tables(RULE_NORM, false);
            rule->term_k = TermField::column_of(model.freq, columns_of(RULE_TERM_K));
            rule->weight = model.term_weight();
        }
        model.tf = TfField::derived_from(model.freq, rule);
    }
    // Assigned after the rule, because derived_from replaces the whole field and would drop rows
    // set earlier.
    model.tf.rows() = std::move(tf);

    if (TermField* own = model.term_parameter()) {
        own->clear();
        // 1 means a column stored in the file, 2 the same column as the tf rule's term_k, and
        // anything else the values held as a map.
        const std::uint64_t held = state != nullptr ? state[OPTK_HELD] : 0;
        if (held == 1) {
            *own = TermField::column_of(model.freq, columns_of(OPTK_COLUMN));
        } else if (held == 2) {
            *own = model.tf.rule()->term_k;
        } else {
            own->map() = std::move(optk_set_);
        }
    }
    model.mark_compacted();
}

void IndexFile::verify_all() const {
    if (version_ < 3) {
        return;  // every byte was checked at open
    }
    // The sums come first, so damaged bytes are reported as a checksum mismatch before the
    // segments' own checks interpret them.
    opened_->verifier.check_all();
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        try {
            segments_[i]->check_all();
        } catch (const Corrupt& e) {
            bad("segment " + std::to_string(i) + ": " + e.what());
        }
    }
}

}  // namespace tallyrank
