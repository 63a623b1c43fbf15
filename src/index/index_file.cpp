/*
 * Writes a model to an index file and reads it back. Writing sends the model's arrays out as
 * aligned sections, each hashed on the way, and puts the header and section table at offset 0
 * last. Opening goes the other way: the header and table are checked before the body is mapped or
 * read, then the checksums and structure of the sections. fill() comes after that and gives the
 * model views into the file's bytes, following offsets it does not check again. It also moves the
 * vocabulary and maps out, so an opened file fills one model.
 */
#include "index/index_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>

#include "engine/describe.hpp"
#include "engine/memory.hpp"
#include "index/xxhash64.hpp"
#include "model/BM11.hpp"
#include "model/BM15.hpp"
#include "model/BM25.hpp"
#include "model/BM25L.hpp"
#include "model/BM25Plus.hpp"
#include "model/BM25T.hpp"
#include "model/Base.hpp"
#include "model/TfIdf.hpp"

namespace tallyrank {

// Freq starts are viewed in place as std::size_t and term ends are copied into it, so it must be
// as wide as the 8-byte items in the file.
static_assert(sizeof(std::size_t) == 8, "index files need 64-bit sizes");

/// Writes the fields Base keeps to itself.
struct IndexAccess {
    static void set_compacted(Base& m, std::size_t n) { m.compacted_size_ = n; }
};

namespace {

// A copy that rewrites line ends or drops the eighth bit changes these bytes, so check_version
// refuses the file at once, before any checksum is taken.
constexpr char magic[8] = {'\x89', 'T', 'R', 'I', 'D', 'X', '\r', '\n'};
// By byte: magic 0, version 8, section count 12, class name 16, file size 32, number of documents
// 40, bits of avgdl 48, checksum of header and table 56.
constexpr std::size_t header_size = 64;
// By byte: section number 0, item size 4, offset 8, length 16, checksum 24.
constexpr std::size_t entry_size = 32;
// Both IndexBytes classes start their bytes at a multiple of this too, so a section's items can be
// read in place through a typed pointer.
constexpr std::size_t align = 64;
// The name is padded with zeros; one of the full 16 bytes would have no zero at its end, hence
// strnlen on reading.
constexpr std::size_t class_field = 16;
// write_model refuses to write this many fills, so an index never equals the marker.
constexpr std::uint32_t no_fill = UINT32_MAX;

// Sections are used in place with no byte swapping, so the machine's order must be the file's. The
// low byte of 1 comes first only on a little-endian machine.
bool little_endian() {
    const std::uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

// Sections, in the order of version 2 files, whose section numbers these
// are. The last two only for BM25T. Version 1 files have the three after
// them in place of freq counts (and no big entries or big counts), tf rows
// and tf weights.
enum Kind : std::uint32_t {
    // Starts at 1 because files number their sections from 1; slot 0 of kinds and sections_ names
    // no section.
    PARAMS = 1,
    TERM_BYTES,
    TERM_ENDS,
    DL,
    FREQ_START,
    FREQ_TERM,
    FREQ_COUNT,
    FREQ_BIG_ENTRY,
    FREQ_BIG_COUNT,
    // In each pair of keys and values the values' kind must be the keys' plus one: put_map,
    // read_maps and check_structure get it by adding 1.
    DF_KEYS,
    DF_VALUES,
    IDF_KEYS,
    IDF_VALUES,
    TF_KEYS,
    TF_ROWS,
    TF_DOC,
    TF_WEIGHTS,
    FILL_START,
    FILL_VAL,
    OPTK_KEYS,
    OPTK_VALUES,
    // From here on a kind is only a slot in memory, not the number in a file: a version 1 file has
    // its freq counts as section 7, held here as kind 22.
    V1_FREQ_COUNT,
    V1_TF_ROWS,
    V1_TF_VAL,
    LABEL,
    // Sizes kinds and sections_, so it must stay last.
    KIND_END,
};
// Works as a count because kinds run from 1 without holes: 19 here. Version 1 files have 17,
// listed one by one in expected_kinds.
constexpr std::size_t common_sections = FILL_VAL;  // sections every file has

/// The label's number in a file: it is no positional section, and may
/// follow the last one of any version 2 file.
constexpr std::uint32_t label_number = 32;
/// The most sections a file has: BM25T's, and a label.
constexpr std::size_t max_sections = OPTK_VALUES + 1;

struct KindInfo {
    const char* name;
    // Bytes per item, at least 1 for each kind: an item size of 0 in sections_ marks a section the
    // file does not have.
    std::uint32_t item;
};

// Indexed by Kind, so rows must keep the order of the enum. The version 1 kinds carry the names of
// the sections they stand in for, and their own item sizes.
const KindInfo kinds[] = {
    {"?", 1},
    {"parameters", 8},
    {"term bytes", 1},
    {"term ends", 8},
    {"dl", 4},
    {"freq starts", 8},
    {"freq terms", 4},
    {"freq counts", 1},
    {"freq big entries", 8},
    {"freq big counts", 4},
    {"df keys", 4},
    {"df values", 8},
    {"idf keys", 4},
    {"idf values", 8},
    {"tf keys", 4},
    {"tf rows", 32},
    {"tf documents", 4},
    {"tf weights", 1},
    {"fill starts", 8},
    {"fill values", 8},
    {"optk_set keys", 4},
    {"optk_set values", 8},
    {"freq counts", 4},
    {"tf rows", 32},
    {"tf values", 8},
    {"label", 1},
};
// Catches a kind added without its row, but not two rows in the wrong order.
static_assert(sizeof kinds / sizeof kinds[0] == KIND_END, "");

// Indexes kinds without a check, so the kind must be below KIND_END.
std::string section_name(std::size_t kind) {
    return std::string("section '") + kinds[kind].name + "'";
}

/// A tf row as written: its size, fill, where its entries end, and the
/// table of its weights (ListedWeights).
struct RowRecord {
    // The row's listed documents are all below this, and its fill by document has at least this
    // many values.
    std::uint64_t size;
    // The bits of fill.value, written whether or not the row has a fill by document as well.
    std::uint64_t fill_bits;
    std::uint64_t end;    // its entries end here in tf documents
    std::uint32_t fill;   // index of its fill by document, or no_fill
    std::uint32_t table;  // values in its weights' table, 0 for plain weights
};
// Must equal the item size of 'tf rows' in kinds. The fields add up to 32 bytes, so no padding is
// written to the file or hashed.
static_assert(sizeof(RowRecord) == 32, "");

/// A tf row of a version 1 file.
struct RowRecordV1 {
    std::uint64_t size;
    std::uint64_t fill_bits;
    std::uint64_t fill;  // index of its fill by document, or 2**64 - 1
    std::uint64_t end;   // its entries end here in tf documents and values
};
// Fill and end stand in the other order than in RowRecord, but fill_bits is at byte 8 in both,
// which fill() relies on.
static_assert(sizeof(RowRecordV1) == 32, "");

/// Where a row's weights start in tf weights: each row's at a multiple of 8.
std::uint64_t weights_start(std::uint64_t end_of_previous) { return (end_of_previous + 7) / 8 * 8; }

// --- the classes ---------------------------------------------------------

template <class M>
constexpr auto parameters_of() {
    // Base gets an empty tuple, so the std::apply calls in write_model and fill() run over no
    // fields.
    if constexpr (std::is_same_v<M, Base>) {
        return std::tuple<>();
    } else {
        // The order of this tuple is the order of the values in section 'parameters', for writing
        // and reading alike; changing it changes the meaning of existing files.
        return M::parameters();
    }
}

/// Calls f(model as its class, class name).
template <class B, class F>
void visit_model(B& m, F f) {
    using std::is_const_v;
    // The null pointer passed as tag carries only a type and is never followed. A const model
    // gives const results, so one function serves both write_index and fill().
    auto as = [&m](auto* tag) {
        using M = std::remove_pointer_t<decltype(tag)>;
        using P = std::conditional_t<is_const_v<B>, const M*, M*>;
        return dynamic_cast<P>(&m);
    };
    // The first cast that succeeds wins, so a class derived from another one listed here would
    // have to come before it.
    if (auto* p = as(static_cast<TFIDF*>(nullptr))) return f(*p, "TFIDF");
    if (auto* p = as(static_cast<BM25*>(nullptr))) return f(*p, "BM25");
    if (auto* p = as(static_cast<BM11*>(nullptr))) return f(*p, "BM11");
    if (auto* p = as(static_cast<BM15*>(nullptr))) return f(*p, "BM15");
    if (auto* p = as(static_cast<BM25L*>(nullptr))) return f(*p, "BM25L");
    if (auto* p = as(static_cast<BM25Plus*>(nullptr))) return f(*p, "BM25Plus");
    if (auto* p = as(static_cast<BM25T*>(nullptr))) return f(*p, "BM25T");
    // A model that none of the casts fits is handled as a plain Base, and write_index stores it
    // under that name.
    return f(m, "Base");
}

// The names check_header accepts. They must match those visit_model passes on, and fit in
// class_field bytes.
const char* const class_names[] = {"Base", "TFIDF", "BM25",     "BM11",
                                   "BM15", "BM25L", "BM25Plus", "BM25T"};

/// The number of parameters of a class, by name.
std::size_t parameter_count(const std::string& name) {
    // Must agree with the length of each class's parameter tuple, since check_structure compares
    // the file's count with this and fill() then reads one value per field.
    if (name == "Base") return 0;
    if (name == "TFIDF") return 0;
    if (name == "BM11" || name == "BM15") return 1;
    if (name == "BM25") return 2;
    if (name == "BM25L" || name == "BM25Plus") return 3;
    // Reached for BM25T alone, as check_header has already refused names outside class_names.
    return 4;  // BM25T
}

// Each parameter takes an 8-byte slot whatever its type: a double as its bit pattern, so that it
// comes back exactly, anything else converted to 64 bits. fill() undoes this with the same test on
// the type.
template <class T>
std::uint64_t param_bits(T value) {
    if constexpr (std::is_same_v<T, double>) {
        return bits(value);
    } else {
        return static_cast<std::uint64_t>(value);
    }
}

// --- writing -------------------------------------------------------------

void write_all(int fd, const unsigned char* p, std::size_t n, std::uint64_t offset) {
    // One pwrite may take fewer bytes than asked, so the loop goes on from where it stopped until
    // nothing is left.
    while (n > 0) {
        // Systems limit what one call transfers, so no more than 2**30 bytes are asked for at a
        // time.
        const std::size_t step = std::min<std::size_t>(n, std::size_t{1} << 30);
        const ssize_t done = ::pwrite(fd, p, step, static_cast<off_t>(offset));
        if (done < 0) {
            // Interrupted before anything was written: the same bytes are tried again.
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "writing the index file");
        }
        p += done;
        n -= static_cast<std::size_t>(done);
        offset += static_cast<std::uint64_t>(done);
    }
}

/// Sections written one after another, each aligned, hashed as written.
class SectionWriter {
public:
    // The count must be the number of sections that will follow, because room for the table is
    // left here and filled by finish(). With 19 sections the table ends at 64 + 32 * 19 = 672 and
    // the first section starts at 704; with too small a count the table would run over that
    // section.
    explicit SectionWriter(int fd, std::size_t count)
        : fd_(fd), pos_(round_up(header_size + entry_size * count)) {
        buf_.reserve(buffer_size);
    }

    // Pads before the offset is taken, and counts the bytes still in the buffer. Since padding
    // comes before a section and not after one, the file ends with the last section's last byte,
    // as check_header requires.
    void begin(Kind kind) {
        pad();
        current_ = IndexSection{kind, kinds[kind].item, pos_ + buf_.size(), 0, 0};
        hash_ = xxh64::State();
    }

    // Hashes and counts the bytes first, so checksum and length do not depend on how the buffer
    // splits them into writes.
    void put(const void* data, std::size_t n) {
        hash_.update(data, n);
        current_.length += n;
        auto p = static_cast<const unsigned char*>(data);
        if (buf_.size() + n > buffer_size) {
            flush();
            // Data as large as the buffer goes straight to the file. The flush above must come
            // first, so that pos_ is where these bytes belong.
            if (n >= buffer_size) {
                write_all(fd_, p, n, pos_);
                pos_ += n;
                return;
            }
        }
        buf_.insert(buf_.end(), p, p + n);
    }

    // Writes the items' bytes as they lie in memory, so T must be a plain type without padding, as
    // wide as the kind's item size.
    template <class T>
    void put_items(const T* data, std::size_t n) {
        put(data, n * sizeof(T));
    }

    template <class T>
    void put_item(const T& value) {
        put(&value, sizeof(T));
    }

    // The order of these calls becomes the order of the section table.
    void end() {
        current_.checksum = hash_.digest();
        done_.push_back(current_);
    }

    /// A section of one array (anything with data() and size()).
    template <class Items>
    void section(Kind kind, const Items& items) {
        begin(kind);
        put_items(items.data(), items.size());
        end();
    }

    /// Writes the rest, then the header and section table at offset 0.
    std::uint64_t finish(const std::string& name, std::uint64_t doc_n, double avgdl) {
        // The flush brings pos_ to the end of the last section, which is the file's size. The head
        // goes out after everything else, so a new file whose writing stopped early has no magic
        // number and is refused.
        flush();
        const std::uint64_t file_size = pos_;
        std::vector<unsigned char> head(header_size + entry_size * done_.size(), 0);
        std::memcpy(head.data(), magic, sizeof magic);
        const std::uint32_t version = index_format_version;
        const auto count = static_cast<std::uint32_t>(done_.size());
        std::memcpy(head.data() + 8, &version, 4);
        std::memcpy(head.data() + 12, &count, 4);
        std::memcpy(head.data() + 16, name.data(), std::min(name.size(), class_field));
        std::memcpy(head.data() + 32, &file_size, 8);
        std::memcpy(head.data() + 40, &doc_n, 8);
        const std::uint64_t avgdl_bits = bits(avgdl);
        std::memcpy(head.data() + 48, &avgdl_bits, 8);
        for (std::size_t i = 0; i < done_.size(); ++i) {
            unsigned char* e = head.data() + header_size + entry_size * i;
            // Only the label's kind differs from its number in the file: 25 here, 32 there.
            const std::uint32_t number = done_[i].kind == LABEL ? label_number : done_[i].kind;
            std::memcpy(e, &number, 4);
            std::memcpy(e + 4, &done_[i].item, 4);
            std::memcpy(e + 8, &done_[i].offset, 8);
            std::memcpy(e + 16, &done_[i].length, 8);
            std::memcpy(e + 24, &done_[i].checksum, 8);
        }
        // The checksum field is still zero at this point and is hashed as eight zero bytes;
        // check_header puts the same zeros in its place.
        const std::uint64_t sum = index_checksum(head.data(), head.size());
        std::memcpy(head.data() + 56, &sum, 8);
        write_all(fd_, head.data(), head.size(), 0);
        return file_size;
    }

private:
    static constexpr std::size_t buffer_size = std::size_t{1} << 20;

    // Goes up to the next multiple of 64 and leaves a multiple as it is: 672 becomes 704, 704
    // stays.
    static std::uint64_t round_up(std::uint64_t n) { return (n + align - 1) / align * align; }

    // Goes round put(), so padding counts in no section's length or checksum.
    void pad() {
        const std::uint64_t at = pos_ + buf_.size();
        buf_.resize(buf_.size() + (round_up(at) - at), 0);
    }

    // Moves pos_ past the written bytes before emptying the buffer, keeping pos_ + buf_.size() the
    // place of the next byte.
    void flush() {
        write_all(fd_, buf_.data(), buf_.size(), pos_);
        pos_ += buf_.size();
        buf_.clear();
    }

    int fd_;
    std::uint64_t pos_;  // file offset of buf_[0]
    std::vector<unsigned char> buf_;
    IndexSection current_;
    xxh64::State hash_;
    std::vector<IndexSection> done_;
};

// Values are written in the order of the keys, so the i-th value belongs to the i-th key;
// read_maps pairs them by place.
void put_map(SectionWriter& w, Kind keys, const TermMap<double>& map) {
    w.section(keys, map.keys());
    w.begin(static_cast<Kind>(keys + 1));
    for (TermId t : map.keys()) {
        w.put_item(map.at(t));
    }
    w.end();
}

// The sections must be written in the order expected_kinds gives, with the label last, because the
// reader knows a section by its place in the table.
template <class M>
void write_model(int fd, const M& m, const char* name, const std::string& label) {
    const bool own_optk = std::is_same_v<M, BM25T>;
    // Has to match the sections written below: BM25T with a label gives 19 + 2 + 1 = 22, which is
    // max_sections.
    SectionWriter w(fd, common_sections + (own_optk ? 2 : 0) + (label.empty() ? 0 : 1));

    w.begin(PARAMS);
    std::apply([&](const auto&... p) { (w.put_item(param_bits(m.*(p.field))), ...); },
               parameters_of<M>());
    w.end();

    w.section(TERM_BYTES, m.terms.bytes());
    // Term i is the bytes from the end of term i - 1 to its own end, the first one starting at 0,
    // so there are as many ends as terms.
    w.section(TERM_ENDS, m.terms.ends());

    w.section(DL, m.dl);

    // Document d has the entries from start[d] up to start[d + 1], so there is one start more than
    // there are documents.
    w.section(FREQ_START, m.freq.start);
    w.section(FREQ_TERM, m.freq.term);
    // A count of 255 or more is the byte 255, with its entry number in big_entry and its value in
    // big_count. If entry 7 has count 300, its byte is 255, and 7 and 300 go to the other two
    // sections.
    w.section(FREQ_COUNT, m.freq.count);
    w.section(FREQ_BIG_ENTRY, m.freq.big_entry);
    w.section(FREQ_BIG_COUNT, m.freq.big_count);

    put_map(w, DF_KEYS, m.df);
    put_map(w, IDF_KEYS, m.idf);

    // Fills by document, each once however many rows share it.
    std::map<const Array<double>*, std::uint64_t> fill_index;
    // Fills are told apart by address, not by content, and numbered in the order the rows first
    // use them.
    std::vector<const Array<double>*> fills;
    for (TermId t : m.tf.keys()) {
        const Array<double>* by_doc = m.tf.at(t).fill.by_doc.get();
        // emplace inserts nothing when the address is known already, so a shared fill keeps its
        // first number and is written once.
        if (by_doc != nullptr && fill_index.emplace(by_doc, fills.size()).second) {
            fills.push_back(by_doc);
        }
    }

    if (fills.size() >= no_fill) {
        throw std::length_error("too many fills by document for an index file");
    }
    w.section(TF_KEYS, m.tf.keys());
    w.begin(TF_ROWS);
    // Rows store where their entries end, and each starts where the one before it ended: rows of
    // 3, 0 and 2 documents have the ends 3, 3 and 5.
    std::uint64_t end = 0;
    for (TermId t : m.tf.keys()) {
        const Row& row = m.tf.at(t);
        end += row.doc.size();
        const Array<double>* by_doc = row.fill.by_doc.get();
        const std::uint32_t fill =
            by_doc ? static_cast<std::uint32_t>(fill_index[by_doc]) : no_fill;
        w.put_item(RowRecord{row.size, bits(row.fill.value), end, fill, row.weight.table});
    }
    w.end();
    w.begin(TF_DOC);
    for (TermId t : m.tf.keys()) {
        w.put_items(m.tf.at(t).doc.data(), m.tf.at(t).doc.size());
    }
    w.end();
    // Rows, documents and weights are written in three passes over the same keys, so all three
    // sections follow one order of rows.
    w.begin(TF_WEIGHTS);
    std::uint64_t at = 0;
    for (TermId t : m.tf.keys()) {
        const Array<unsigned char>& bytes = m.tf.at(t).weight.bytes;
        static const unsigned char zeros[8] = {};
        // These zeros go through put(), so they belong to the section and its checksum. After 13
        // bytes of weights the next row starts at 16, even a row without weights. Nothing is added
        // after the last row, and check_rows counts in the same way.
        w.put(zeros, weights_start(at) - at);
        w.put(bytes.data(), bytes.size());
        at = weights_start(at) + bytes.size();
    }
    w.end();

    w.begin(FILL_START);
    std::uint64_t fill_end = 0;
    // The leading 0 gives n fills n + 1 starts, so that fill i lies between starts i and i + 1;
    // without fills the section holds just the 0.
    w.put_item(fill_end);
    for (const auto* f : fills) {
        fill_end += f->size();
        w.put_item(fill_end);
    }
    w.end();
    w.begin(FILL_VAL);
    for (const auto* f : fills) {
        w.put_items(f->data(), f->size());
    }
    w.end();

    if constexpr (std::is_same_v<M, BM25T>) {
        put_map(w, OPTK_KEYS, m.optk_set);
    }
    // An empty label gets no section, and label() returns an empty string for such a file.
    if (!label.empty()) {
        w.section(LABEL, label);
    }
    w.finish(name, *m.doc_n, m.avgdl);
}

// --- reading -------------------------------------------------------------

[[noreturn]] void bad(const std::string& what) { throw std::invalid_argument(what); }

/// Reads n bytes at `offset` into `out`.
void read_at(int fd, unsigned char* out, std::size_t n, std::uint64_t offset) {
    // Loops like write_all, as one pread may return less than asked.
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r =
            ::pread(fd, out + got, std::min<std::size_t>(n - got, std::size_t{1} << 30),
                    static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "reading the index file");
        }
        // Callers ask only for bytes within the size found by fstat, so an end of file here means
        // that the file has become shorter since.
        if (r == 0) {
            bad("truncated: the file shrank while it was read");
        }
        got += static_cast<std::size_t>(r);
    }
}

std::uint64_t align_up(std::uint64_t n) { return (n + align - 1) / align * align; }

// Uses the file's pages in place. Views share ownership of this object, and the mapping ends with
// the last of them; it does not need the descriptor to stay open.
class MappedBytes final : public IndexBytes {
public:
    MappedBytes(int fd, std::size_t size) {
        int flags = MAP_SHARED;
#ifdef MAP_POPULATE
        flags |= MAP_POPULATE;  // every page is read for its checksum at once anyway
#endif
        // The size is not 0, which mmap would refuse, since open() turns away files shorter than a
        // header.
        void* p = ::mmap(nullptr, size, PROT_READ, flags, fd, 0);
        if (p == MAP_FAILED) {
            throw std::system_error(errno, std::generic_category(), "mapping the index file");
        }
        data_ = static_cast<const unsigned char*>(p);
        size_ = size;
    }
    ~MappedBytes() override { ::munmap(const_cast<unsigned char*>(data_), size_); }
};

// Holds its own copy of the file, so later changes to the file do not reach the model.
class OwnedBytes final : public IndexBytes {
public:
    OwnedBytes(int fd, std::size_t size) {
        // std::aligned_alloc wants a size that is a multiple of the alignment: 100 bytes become
        // 128. Only the first size bytes are filled and counted.
        void* p = std::aligned_alloc(align, (size + align - 1) / align * align);
        if (p == nullptr) {
            throw std::bad_alloc();
        }
        // Owned before the read, so that the memory is freed when read_at throws.
        buffer_.reset(static_cast<unsigned char*>(p));
        read_at(fd, buffer_.get(), size, 0);
        data_ = buffer_.get();
        size_ = size;
    }

private:
    struct Free {
        // Memory from std::aligned_alloc must go back through std::free, not delete.
        void operator()(unsigned char* p) const { std::free(p); }
    };
    std::unique_ptr<unsigned char, Free> buffer_;
};

// Copies the bytes rather than casting the pointer, so p may have any alignment. get32 does the
// same.
std::uint64_t get64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

std::uint32_t get32(const unsigned char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

/// The sections a class's file of a version has, in order: section i is
/// numbered i + 1 in the file.
std::vector<Kind> expected_kinds(const std::string& name, std::uint32_t version) {
    std::vector<Kind> out;
    // Listed by hand because the version 1 kinds stand at other places than their values:
    // V1_TF_ROWS is the 13th section, V1_TF_VAL the 15th.
    if (version == 1) {
        out = {PARAMS,        TERM_BYTES, TERM_ENDS, DL,         FREQ_START, FREQ_TERM,
               V1_FREQ_COUNT, DF_KEYS,    DF_VALUES, IDF_KEYS,   IDF_VALUES, TF_KEYS,
               V1_TF_ROWS,    TF_DOC,     V1_TF_VAL, FILL_START, FILL_VAL};
    } else {
        for (std::uint32_t k = PARAMS; k <= FILL_VAL; ++k) {
            out.push_back(static_cast<Kind>(k));
        }
    }
    // The pair comes after the common sections, so it is numbered 18 and 19 in a version 1 file,
    // 20 and 21 in a later one.
    if (name == "BM25T") {
        out.push_back(OPTK_KEYS);
        out.push_back(OPTK_VALUES);
    }
    return out;
}

}  // namespace

// Gives the same digest as feeding the bytes piece by piece to xxh64::State, which is how
// SectionWriter makes the sums that are checked with this.
std::uint64_t index_checksum(const void* data, std::size_t n) { return xxh64::hash(data, n); }

std::string index_class_name(const Base& model) {
    std::string out;
    visit_model(model, [&](const auto&, const char* name) { out = name; });
    return out;
}

void write_index(int fd, const Base& model, const std::string& label) {
    visit_model(model, [&](const auto& m, const char* name) { write_model(fd, m, name, label); });
}

// The order matters: each step relies on what the one before it has checked, from the file's size
// through the head to the contents. The descriptor is left open for the caller to close.
IndexFile IndexFile::open(int fd, bool map) {
    if (!little_endian()) {
        bad("index files are little-endian; this machine is not");
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        throw std::system_error(errno, std::generic_category(), "reading the index file");
    }
    if (!S_ISREG(st.st_mode)) {
        bad("not a regular file");
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    // Also keeps size - header_size in check_version from wrapping below zero.
    if (size < header_size) {
        bad("not an index file: " + std::to_string(size) + " bytes is shorter than the header");
    }
    // The header and the section table are read and checked first: the file
    // is mapped or read whole only once its sections are known to fill it,
    // so nothing larger than what they hold is taken.
    IndexFile f;
    std::vector<unsigned char> head(header_size);
    read_at(fd, head.data(), header_size, 0);
    // The section count decides how much more is read, before the checksum that covers it can be
    // checked. check_version therefore bounds it, to 22 entries or 704 bytes at most.
    const std::size_t table = entry_size * f.check_version(head.data(), size);
    head.resize(header_size + table);
    read_at(fd, head.data() + header_size, table, header_size);
    f.check_header(head.data(), size);
    if (map) {
        f.bytes_ = std::make_shared<const MappedBytes>(fd, size);
    } else {
        memory::check_fits("tallyrank.index.load", static_cast<double>(size));
        f.bytes_ = std::make_shared<const OwnedBytes>(fd, size);
    }
    // The head was checked from a separate read. This ties those checks to the bytes kept, whose
    // sections are found through that table.
    if (std::memcmp(f.bytes_->data(), head.data(), head.size()) != 0) {
        bad("the file changed while it was read");
    }
    f.check_contents();
    return f;
}

void IndexFile::check_contents() {
    // Below 8 MiB one thread does it all in plain order: checksums, structure, then repeated
    // terms.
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
        // Errors are kept, not thrown, because an exception leaving the helper's function, or one
        // here that destroyed the helper before its join, would end the program.
        try {
            check();
        } catch (...) {
            error = std::current_exception();
        }
    };
    // Each of these is set by one thread only and read after the join.
    std::exception_ptr sums_error, terms_error, sections_error, vocab_error, maps_error;
    // Runs before the helper starts, because taking over the vocabulary cuts the text at the term
    // ends checked here.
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
        // Without a helper the same work runs here first, and the rest follows on this thread.
        second();  // no thread to be had
    }
    if (terms_ok) {
        keep(sections_error, [&] { check_structure(part_sections); });
    }
    // read_maps follows the key and value sections without checks of its own, so it runs only when
    // their structure has passed. It sets the maps and maps_read_, the helper vocab_ and twice_,
    // so the threads write to different members.
    if (terms_ok && !sections_error) {
        keep(maps_error, [&] { read_maps(); });
    }
    // Not joinable when second() ran on this thread.
    if (helper.joinable()) {
        helper.join();
    }
    // The order of this list decides which error the caller sees. A corrupt byte may break the
    // structure too, and is then reported as a checksum mismatch, though the term ends were
    // checked earlier.
    for (const auto& error : {sums_error, terms_error, sections_error, vocab_error}) {
        if (error) {
            std::rethrow_exception(error);
        }
    }
    check_terms_distinct();
    if (maps_error) {
        std::rethrow_exception(maps_error);
    }
}

// twice_ comes from vocab_.adopt, with no_term meaning that no term is repeated, so part_vocab
// must have run before.
void IndexFile::check_terms_distinct() const {
    if (twice_ != no_term) {
        throw TermError("the term ", vocab_.term(twice_), " appears twice");
    }
}

// Returns the number of sections, bounded but not yet covered by a checksum. The version is looked
// at before anything that depends on the layout, so a newer file is reported as newer and not as
// corrupt.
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
    // Divides the space left instead of multiplying the count: a file of 1000 bytes has room for
    // (1000 - 64) / 32 = 29 entries.
    if (count > (size - header_size) / entry_size) {
        bad("truncated: the section table (" + std::to_string(count) +
            " sections) ends past the end of the file");
    }
    if (count > max_sections) {
        bad("the section table holds " + std::to_string(count) + " sections, a file at most " +
            std::to_string(max_sections));
    }
    return count;
}

void IndexFile::check_header(const unsigned char* h, std::size_t size) {
    const std::uint32_t count = get32(h + 12);
    const std::size_t head = header_size + entry_size * count;
    // Hashes what finish() hashed: the first 56 bytes, eight zeros in place of the checksum, then
    // the table.
    xxh64::State sum;
    sum.update(h, 56);
    const std::uint64_t zero = 0;
    sum.update(&zero, 8);
    sum.update(h + header_size, head - header_size);
    if (sum.digest() != get64(h + 56)) {
        bad("header checksum mismatch: the header or section table is corrupt");
    }
    const std::uint64_t file_size = get64(h + 32);
    if (file_size != size) {
        bad((file_size > size ? "truncated: the header gives " : "the header gives ") +
            std::to_string(file_size) + " bytes, the file has " + std::to_string(size));
    }
    const char* name = reinterpret_cast<const char*>(h + 16);
    class_.assign(name, strnlen(name, class_field));
    // Later code counts on a known class: parameter_count takes any name it does not test for as
    // BM25T.
    if (std::find(std::begin(class_names), std::end(class_names), class_) ==
        std::end(class_names)) {
        throw TermError("unknown model class ", class_, "");
    }
    doc_n_ = get64(h + 40);
    std::uint64_t avgdl_bits = get64(h + 48);
    std::memcpy(&avgdl_, &avgdl_bits, 8);

    auto expected = expected_kinds(class_, version_);
    // One section more than expected can only be the label. Its number is still checked in the
    // loop below, so another extra section is refused.
    if (count == expected.size() + 1 && version_ >= 2) {
        expected.push_back(LABEL);  // it may follow the last section
    }
    if (count != expected.size()) {
        bad("a " + class_ + " file has " + std::to_string(expected.size()) +
            " sections, this one " + std::to_string(count));
    }
    std::uint64_t at = head;
    // Sections the file lacks keep an item size of 0, which count(), label() and check_checksums
    // take as absent.
    sections_.assign(KIND_END, IndexSection{});
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* e = h + header_size + entry_size * i;
        IndexSection s{get32(e), get32(e + 4), get64(e + 8), get64(e + 16), get64(e + 24)};
        const Kind kind = expected[i];
        const std::string name_of = section_name(kind);
        const std::uint32_t number = kind == LABEL ? label_number : i + 1;
        if (s.kind != number) {
            bad("section " + std::to_string(i) + " has kind " + std::to_string(s.kind) +
                ", expected " + std::to_string(number) + " (" + kinds[kind].name + ")");
        }
        // From here on the section goes by its Kind, so the rest of the reader finds it by the
        // same slot whatever its number in the file.
        s.kind = kind;
        if (s.item != kinds[kind].item) {
            bad(name_of + ": items of " + std::to_string(s.item) + " bytes, expected " +
                std::to_string(kinds[kind].item));
        }
        if (s.offset % align != 0) {
            bad(name_of + ": offset " + std::to_string(s.offset) + " is not 64-byte aligned");
        }
        if (s.offset < at) {
            bad(name_of + ": offset " + std::to_string(s.offset) +
                " overlaps what comes before it (ends at " + std::to_string(at) + ")");
        }
        // The offset is compared first, so size - s.offset cannot wrap, and no sum of offset and
        // length is made that could overflow.
        if (s.offset > size || s.length > size - s.offset) {
            bad(name_of + ": offset " + std::to_string(s.offset) + " and length " +
                std::to_string(s.length) + " run past the end of the file (" +
                std::to_string(size) + " bytes)");
        }
        if (s.length % s.item != 0) {
            bad(name_of + ": length " + std::to_string(s.length) +
                " is not a whole number of items");
        }
        // A section must start at the first multiple of 64 after the one before: after an end at
        // 1000, only 1024 will do. Together with the check after the loop, this leaves no bytes
        // unaccounted for but the padding.
        if (s.offset != align_up(at)) {
            bad(name_of + ": offset " + std::to_string(s.offset) + " leaves a gap after " +
                std::to_string(at) + ": sections follow one another");
        }
        at = s.offset + s.length;
        sections_[kind] = s;
    }
    if (at != size) {
        bad("the sections end at " + std::to_string(at) + ", the file has " + std::to_string(size) +
            " bytes");
    }
}

std::string IndexFile::label() const {
    const IndexSection& s = sections_[LABEL];
    return s.item == 0 ? std::string() : std::string(items<char>(LABEL), s.length);
}

// Covers the bytes of each section, also when it is empty, but not the padding between sections.
void IndexFile::check_checksums() const {
    for (const auto& s : sections_) {
        if (s.item != 0 && index_checksum(bytes_->data() + s.offset, s.length) != s.checksum) {
            bad(section_name(s.kind) + ": checksum mismatch, the file is corrupt");
        }
    }
}

// Points into bytes_ and lives no longer than it. For an absent section the offset is 0 and the
// pointer leads to the header, so count() has to say whether there is anything to read.
template <class T>
const T* IndexFile::items(std::size_t kind) const {
    return reinterpret_cast<const T*>(bytes_->data() + sections_[kind].offset);
}

// Returns 0 for an absent section, whose item size of 0 would otherwise be a divisor.
std::size_t IndexFile::count(std::size_t kind) const {
    return sections_[kind].item == 0 ? 0 : sections_[kind].length / sections_[kind].item;
}

// parts is a set of bits, so that check_contents can split the work between threads. part_terms
// must pass before the other parts run.
void IndexFile::check_structure(unsigned parts) {
    auto same_count = [&](Kind a, Kind b) {
        if (count(a) != count(b)) {
            bad(section_name(b) + " holds " + std::to_string(count(b)) + " items, " +
                section_name(a) + " " + std::to_string(count(a)));
        }
    };
    /// Ends ascending from 0 to `last`; `kind` holds one leading 0 if `leading`.
    auto check_ends = [&](Kind kind, bool leading, std::uint64_t last, const char* of) {
        const auto* e = items<std::uint64_t>(kind);
        const std::size_t n = count(kind);
        // Refusing an empty section here also keeps count() - 1 in check_documents and check_rows
        // from wrapping.
        if (leading && (n == 0 || e[0] != 0)) {
            bad(section_name(kind) + ": must start with 0");
        }
        bool down = false;  // branch-free first; where, only when it fails
        for (std::size_t i = 1; i < n; ++i) {
            down |= e[i] < e[i - 1];
        }
        for (std::size_t i = 0; down && i < n; ++i) {
            if (e[i] < (i == 0 ? 0 : e[i - 1])) {
                bad(section_name(kind) + ": entry " + std::to_string(i) +
                    " is below the one before it");
            }
        }
        const std::uint64_t end = n == 0 ? 0 : e[n - 1];
        // As the ends ascend, the last one being right means that none of them points past the
        // section they index.
        if (end != last) {
            bad(section_name(kind) + ": the last end is " + std::to_string(end) + ", " + of +
                " holds " + std::to_string(last));
        }
    };
    const std::size_t n_terms = count(TERM_ENDS);
    // no_term stands for the absence of a term, so term numbers must stay below it.
    if ((parts & part_terms) && n_terms >= no_term) {
        bad("too many terms");
    }
    auto check_terms = [&](Kind kind, bool distinct) {
        const auto* t = items<TermId>(kind);
        const std::size_t n = count(kind);
        // Terms below n_terms, and ascending (so distinct) where they must
        // be distinct, pass in one branch-free loop; anything else is looked
        // at term by term.
        TermId top = 0;
        bool down = false;
        for (std::size_t i = 0; i < n; ++i) {
            top = std::max(top, t[i]);
        }
        if (distinct) {
            for (std::size_t i = 1; i < n; ++i) {
                down |= t[i] <= t[i - 1];
            }
        }
        // Keys that are distinct but not ascending fail this test and still pass below. So does an
        // empty section in a file without terms, where 0 < 0 is false and the loop has nothing to
        // look at.
        if (top < n_terms && !down) {
            return;
        }
        std::vector<unsigned char> seen(distinct ? n_terms : 0, 0);
        for (std::size_t i = 0; i < n; ++i) {
            if (t[i] >= n_terms) {
                bad(section_name(kind) + ": term number " + std::to_string(t[i]) + " at " +
                    std::to_string(i) + " is not below the " + std::to_string(n_terms) + " terms");
            }
            if (distinct) {
                if (seen[t[i]]) {
                    bad(section_name(kind) + ": term number " + std::to_string(t[i]) +
                        " appears twice");
                }
                seen[t[i]] = 1;
            }
        }
    };

    if (parts & part_terms) {
        if (count(PARAMS) != parameter_count(class_)) {
            bad(section_name(PARAMS) + ": " + std::to_string(count(PARAMS)) + " values, a " +
                class_ + " has " + std::to_string(parameter_count(class_)));
        }
        // Index 3 is the last of BM25T's four values, so the count check above has to come first.
        if (class_ == "BM25T" && items<std::uint64_t>(PARAMS)[3] > UINT32_MAX) {
            bad(section_name(PARAMS) + ": max_iter exceeds 2**32 - 1");
        }
        check_ends(TERM_ENDS, false, count(TERM_BYTES), "section 'term bytes'");
    }
    if (parts & part_sections) {
        check_ends(FREQ_START, true, count(FREQ_TERM), "section 'freq terms'");
        check_terms(FREQ_TERM, false);
        // Uses freq starts as bounds and term numbers as indexes, so both checks above must have
        // passed.
        check_documents(n_terms);
        if (version_ == 1) {
            same_count(FREQ_TERM, V1_FREQ_COUNT);
        } else {
            check_counts();
        }
        for (Kind keys : {DF_KEYS, IDF_KEYS}) {
            same_count(keys, static_cast<Kind>(keys + 1));
            check_terms(keys, true);
        }
        if (class_ == "BM25T") {
            same_count(OPTK_KEYS, OPTK_VALUES);
            check_terms(OPTK_KEYS, true);
        }
        // Must come before check_rows, which looks up the length of a row's fill in these starts.
        check_ends(FILL_START, true, count(FILL_VAL), "section 'fill values'");

        same_count(TF_KEYS, version_ == 1 ? V1_TF_ROWS : TF_ROWS);
        check_terms(TF_KEYS, true);
        if (version_ == 1) {
            same_count(TF_DOC, V1_TF_VAL);
        }
        check_rows();
    }
    if (parts & part_vocab) {
        const auto* ends = items<std::uint64_t>(TERM_ENDS);
        const char* text = reinterpret_cast<const char*>(items<char>(TERM_BYTES));
        // The vocabulary gets its own copies of the text and the ends, unlike the arrays that
        // fill() views in the file.
        twice_ = vocab_.adopt(std::string(text, count(TERM_BYTES)),
                              std::vector<std::size_t>(ends, ends + n_terms));
    }
}

namespace {

/// A tf row's fields that checks and reads share, from either version.
struct RowFields {
    std::uint64_t size;
    // Both versions' markers for no fill become UINT64_MAX here, so callers test for one value.
    std::uint64_t fill;  // index of its fill by document, or UINT64_MAX
    std::uint64_t end;
    std::uint32_t table;
};

// Version 1 rows have no table of weights and get 0. r must be below the number of rows.
RowFields row_fields(const unsigned char* rows, std::size_t r, std::uint32_t version) {
    if (version == 1) {
        RowRecordV1 v;
        std::memcpy(&v, rows + sizeof v * r, sizeof v);
        return {v.size, v.fill, v.end, 0};
    }
    RowRecord v;
    std::memcpy(&v, rows + sizeof v * r, sizeof v);
    return {v.size, v.fill == no_fill ? UINT64_MAX : v.fill, v.end, v.table};
}

}  // namespace

void IndexFile::check_documents(std::size_t n_terms) const {
    // A term twice in one document would count in its scores twice, as two
    // postings, but once in tf and freq: no model in memory holds that.
    const auto* start = items<std::uint64_t>(FREQ_START);
    const auto* term = items<TermId>(FREQ_TERM);
    const std::size_t docs = count(FREQ_START) - 1;
    // per term, the stamp of the last document that held it: 16 bits keep
    // the table small in cache, and it is cleared once every 65535 documents
    std::vector<std::uint16_t> seen(n_terms, 0);
    std::uint16_t stamp = 0;
    for (std::size_t d = 0; d < docs; ++d) {
        // After 65535 documents the stamp wraps to 0, the value of terms not yet seen. Without
        // clearing the table, a stamp left 65535 documents ago would pass for the present
        // document's.
        if (++stamp == 0) {
            std::fill(seen.begin(), seen.end(), 0);
            stamp = 1;
        }
        bool twice = false;  // branch-free over the entries; where, only when it fails
        for (std::uint64_t e = start[d]; e < start[d + 1]; ++e) {
            // Compared before it is set: a term's second appearance in document d finds d's own
            // stamp.
            twice |= seen[term[e]] == stamp;
            seen[term[e]] = stamp;
        }
        if (twice) {
            bad(section_name(FREQ_TERM) + ": document " + std::to_string(d) +
                " lists a term twice");
        }
    }
}

void IndexFile::check_counts() {
    const Kind counts = FREQ_COUNT, entries = FREQ_BIG_ENTRY, big = FREQ_BIG_COUNT;
    if (count(counts) != count(FREQ_TERM)) {
        bad(section_name(counts) + " holds " + std::to_string(count(counts)) + " items, " +
            section_name(FREQ_TERM) + " " + std::to_string(count(FREQ_TERM)));
    }
    if (count(big) != count(entries)) {
        bad(section_name(big) + " holds " + std::to_string(count(big)) + " items, " +
            section_name(entries) + " " + std::to_string(count(entries)));
    }
    const auto* c = items<std::uint8_t>(counts);
    const auto* at = items<std::uint64_t>(entries);
    const auto* value = items<std::uint32_t>(big);
    const std::size_t n = count(counts);
    const std::size_t n_big = count(entries);
    // Counting the escape bytes first lets the loop below prove the match: as many entries as
    // escapes, each at an escape and strictly ascending, means that every escape has its big
    // count. The bytes 3, 255, 7, 255 need the entries 1 and 3.
    std::size_t escapes = 0;
    for (std::size_t e = 0; e < n; ++e) {
        escapes += c[e] == Occurrences::escape;
    }
    if (escapes != n_big) {
        bad(section_name(counts) + ": " + std::to_string(escapes) + " counts of 255 or more, " +
            section_name(entries) + " holds " + std::to_string(n_big));
    }
    for (std::size_t i = 0; i < n_big; ++i) {
        // The bound is tested before the entry is used as an index.
        if (at[i] >= n || c[at[i]] != Occurrences::escape || (i > 0 && at[i] <= at[i - 1])) {
            bad(section_name(entries) + ": entry " + std::to_string(i) +
                " is not an escaped count, or not above the one before it");
        }
        // A count below 255 belongs in its byte, so each count has a single form.
        if (value[i] < Occurrences::escape) {
            bad(section_name(big) + ": count " + std::to_string(value[i]) + " at " +
                std::to_string(i) + " fits in a byte");
        }
    }
}

void IndexFile::check_rows() {
    const Kind rows_kind = version_ == 1 ? V1_TF_ROWS : TF_ROWS;
    const auto* rows = items<unsigned char>(rows_kind);
    const auto* fill_start = items<std::uint64_t>(FILL_START);
    const std::size_t n_fills = count(FILL_START) - 1;
    const auto* doc = items<std::uint32_t>(TF_DOC);
    const std::size_t n_entries = count(TF_DOC);
    const auto* weights = items<unsigned char>(TF_WEIGHTS);
    const std::uint64_t n_weights = count(TF_WEIGHTS);
    // begin and weights_end carry the end of the row before, as rows store only their ends.
    std::uint64_t begin = 0;
    std::uint64_t weights_end = 0;
    for (std::size_t r = 0; r < count(rows_kind); ++r) {
        const RowFields row = row_fields(rows, r, version_);
        auto row_bad = [&](const std::string& what) {
            bad(section_name(rows_kind) + ": row " + std::to_string(r) + " " + what);
        };
        if (row.end < begin || row.end > n_entries) {
            row_bad("ends at " + std::to_string(row.end) + ", outside [" + std::to_string(begin) +
                    ", " + std::to_string(n_entries) + "]");
        }
        if (row.fill != UINT64_MAX) {
            if (row.fill >= n_fills) {
                row_bad("has fill " + std::to_string(row.fill) + " of " + std::to_string(n_fills));
            }
            // The row needs a fill value for each document below its size; a longer fill is
            // allowed, since rows of different sizes may share one.
            if (fill_start[row.fill + 1] - fill_start[row.fill] < row.size) {
                row_bad("is longer than its fill");
            }
        }
        if (row.end > begin) {
            const std::uint32_t* d = doc + begin;
            const std::uint64_t n = row.end - begin;
            std::uint32_t down = 0;  // branch-free, so that it vectorises
            for (std::uint64_t e = 1; e < n; ++e) {
                // Equal neighbours count as out of order, so a document cannot be listed twice.
                down |= d[e - 1] >= d[e];
            }
            // In ascending order the last document is the largest, so it alone is compared with
            // the size: with size 10, a row ending in 9 passes and one ending in 10 does not.
            if (down != 0 || d[n - 1] >= row.size) {
                row_bad("lists documents out of order or not below its size " +
                        std::to_string(row.size));
            }
        }
        if (version_ != 1) {
            if (row.table > ListedWeights::max_table) {
                row_bad("has a table of " + std::to_string(row.table) + " weights, more than " +
                        std::to_string(ListedWeights::max_table));
            }
            const std::uint64_t n = row.end - begin;
            const std::uint64_t at = weights_start(weights_end);
            const std::uint64_t length = ListedWeights::bytes_of(row.table, n);
            // Written as a subtraction after the first test, so that a large length cannot wrap
            // the sum round.
            if (at > n_weights || length > n_weights - at) {
                row_bad("has weights past the end of " + section_name(TF_WEIGHTS));
            }
            const std::size_t width = ListedWeights::width_of(row.table);
            // Codes need a look only when they can name a weight outside the table: 256 weights
            // with one-byte codes, or 65536 with two-byte ones, leave no code over. Plain weights,
            // table 0, have no codes.
            if (row.table != 0 && row.table < (width == 1 ? 256u : 65536u)) {
                // The codes follow the table's 8-byte values: a table of 3 weights puts them 24
                // bytes after the row's start, and a code of 3 is refused.
                const unsigned char* code = weights + at + 8 * std::uint64_t{row.table};
                std::uint32_t top = 0;
                if (width == 1) {
                    for (std::uint64_t e = 0; e < n; ++e) {
                        top = std::max<std::uint32_t>(top, code[e]);
                    }
                } else {
                    for (std::uint64_t e = 0; e < n; ++e) {
                        std::uint16_t c;
                        std::memcpy(&c, code + 2 * e, 2);
                        top = std::max<std::uint32_t>(top, c);
                    }
                }
                if (n > 0 && top >= row.table) {
                    row_bad("codes weight " + std::to_string(top) + " of a table of " +
                            std::to_string(row.table));
                }
            }
            weights_end = at + length;
        }
        begin = row.end;
    }
    // Entries left over after the last row would belong to no row. The weights are held to the
    // same rule below.
    if (begin != n_entries) {
        bad(section_name(rows_kind) + ": rows end at " + std::to_string(begin) + ", " +
            section_name(TF_DOC) + " holds " + std::to_string(n_entries));
    }
    if (version_ != 1 && weights_end != n_weights) {
        bad(section_name(rows_kind) + ": the rows' weights end at " + std::to_string(weights_end) +
            ", " + section_name(TF_WEIGHTS) + " holds " + std::to_string(n_weights));
    }
}

// Copies keys and values into maps of their own, pairing them by place. The counts and term
// numbers must have been checked.
void IndexFile::read_maps() {
    auto map_of = [&](Kind keys) {
        TermMap<double> out;
        const auto* v = items<double>(static_cast<Kind>(keys + 1));
        out.assign(items<TermId>(keys), count(keys), [v](std::size_t i, double& x) { x = v[i]; });
        return out;
    };
    df_ = map_of(DF_KEYS);
    idf_ = map_of(IDF_KEYS);
    if (class_ == "BM25T") {
        optk_set_ = map_of(OPTK_KEYS);
    }
    maps_read_ = true;
}

// The model must be of the class the file names: the number of parameters read follows the model's
// class, not class_.
void IndexFile::fill(Base& model) {
    // Handed to each view as its owner, so the file's bytes can outlive this IndexFile.
    std::shared_ptr<const void> keep = bytes_;
    // kind_tag is there for its type only; its value is not used.
    auto view = [&](auto kind_tag, std::size_t kind) {
        using T = decltype(kind_tag);
        return Array<T>::view(items<T>(kind), count(kind), keep);
    };
    // Only the two-thread path of check_contents has read the maps by now; smaller files get them
    // here.
    if (!maps_read_) {
        read_maps();
    }

    *model.doc_n = doc_n_;
    model.avgdl = avgdl_;
    // Copied, unlike the freq and tf arrays, which stay in the file's bytes.
    model.dl.assign(items<std::uint32_t>(DL), items<std::uint32_t>(DL) + count(DL));
    model.terms = std::move(vocab_);
    model.freq.start = view(std::size_t{}, FREQ_START);
    model.freq.term = view(TermId{}, FREQ_TERM);
    if (version_ == 1) {  // counts of four bytes, read into owned ones
        const auto* c = items<std::uint32_t>(V1_FREQ_COUNT);
        // Emptied first, because push_count appends to what is there.
        model.freq.count.clear();
        model.freq.big_entry.clear();
        model.freq.big_count.clear();
        model.freq.count.reserve(count(V1_FREQ_COUNT));
        for (std::size_t e = 0; e < count(V1_FREQ_COUNT); ++e) {
            model.freq.push_count(c[e]);
        }
    } else {
        model.freq.count = view(std::uint8_t{}, FREQ_COUNT);
        model.freq.big_entry = view(std::uint64_t{}, FREQ_BIG_ENTRY);
        model.freq.big_count = view(std::uint32_t{}, FREQ_BIG_COUNT);
    }
    model.df = std::move(df_);
    model.idf = std::move(idf_);

    std::vector<std::shared_ptr<const Array<double>>> fills;
    const auto* fill_start = items<std::uint64_t>(FILL_START);
    const auto* fill_val = items<double>(FILL_VAL);
    // n + 1 starts make n fills, so the single 0 of a file without fills gives none.
    for (std::size_t i = 0; i + 1 < count(FILL_START); ++i) {
        // One array per fill, shared by the rows that name it, as it was in the model written.
        fills.push_back(std::make_shared<const Array<double>>(Array<double>::view(
            fill_val + fill_start[i], fill_start[i + 1] - fill_start[i], keep)));
    }
    const auto* keys = items<TermId>(TF_KEYS);
    const auto* rows = items<unsigned char>(version_ == 1 ? V1_TF_ROWS : TF_ROWS);
    const auto* doc = items<std::uint32_t>(TF_DOC);
    const auto* weights = items<unsigned char>(TF_WEIGHTS);
    // Later versions lack this section; the pointer is then not read.
    const auto* val = items<double>(V1_TF_VAL);  // version 1: coded into owned weights
    TermMap<Row> tf;
    std::uint64_t begin = 0;
    std::uint64_t weights_end = 0;
    // Relies on rows being visited in ascending order, because begin and weights_end pass from one
    // call to the next.
    tf.assign(keys, count(TF_KEYS), [&](std::size_t r, Row& row) {
        const RowFields fields = row_fields(rows, r, version_);
        row.size = fields.size;
        std::uint64_t fill_bits;
        // Both row records are 32 bytes long with these bits at byte 8, so one read serves either
        // version.
        std::memcpy(&fill_bits, rows + 32 * r + 8, 8);
        std::memcpy(&row.fill.value, &fill_bits, 8);
        if (fields.fill != UINT64_MAX) {
            row.fill.by_doc = fills[fields.fill];
        }
        const std::size_t n = fields.end - begin;
        if (n > 0) {
            row.doc = Array<std::uint32_t>::view(doc + begin, n, keep);
        }
        if (version_ == 1) {
            row.weight = ListedWeights::encode(val + begin, n);
        } else {
            // The same steps as in check_rows, which has already shown that the range lies within
            // the section.
            const std::uint64_t at = weights_start(weights_end);
            const std::size_t length = ListedWeights::bytes_of(fields.table, n);
            row.weight.table = fields.table;
            if (length > 0) {
                row.weight.bytes = Array<unsigned char>::view(weights + at, length, keep);
            }
            weights_end = at + length;
        }
        begin = fields.end;
    });
    model.tf = std::move(tf);

    const auto* params = items<std::uint64_t>(PARAMS);
    visit_model(model, [&](auto& m, const char*) {
        using M = std::remove_reference_t<decltype(m)>;
        std::size_t i = 0;
        std::apply(
            [&](const auto&... p) {
                auto set = [&](auto& field) {
                    using T = std::remove_reference_t<decltype(field)>;
                    // The reverse of param_bits: a double gets its bits back, any other type is
                    // converted from the 64-bit value. i steps through the slots in the order
                    // write_model wrote them.
                    if constexpr (std::is_same_v<T, double>) {
                        std::memcpy(&field, &params[i], 8);
                    } else {
                        field = static_cast<T>(params[i]);
                    }
                    ++i;
                };
                (set(m.*(p.field)), ...);
            },
            parameters_of<M>());
        if constexpr (std::is_same_v<M, BM25T>) {
            m.optk_set = std::move(optk_set_);
        }
    });
    // Takes the size of model.terms, so it has to come after the vocabulary has been moved in.
    IndexAccess::set_compacted(model, model.terms.size());
}

}  // namespace tallyrank
