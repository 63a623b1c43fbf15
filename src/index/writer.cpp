// Writing an index file: the model's segments as they are, its derived
// fields as the rules they follow, and every other field as maps and rows.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#include "index/format.hpp"
#include "index/index_file.hpp"
#include "model/registry.hpp"
#include "platform/file_store.hpp"
#include "platform/platform.hpp"
#include "util/interrupt.hpp"
#include "util/xxhash64.hpp"

namespace tallyrank {

using namespace index_format;

namespace {

/// Sections written one after another, each aligned, hashed as written; a
/// chunked section also gets a hash per chunk (of `chunk` bytes).
class SectionWriter {
public:
    /// Sections from `start` on (a multiple of 64).
    SectionWriter(int fd, std::uint64_t start, const WriteProgress* progress = nullptr)
        : fd_(fd), pos_(start), start_(start), progress_(progress) {
        buf_.reserve(buffer_size);
    }

    void begin(Kind kind, bool chunked = false) {
        pad();
        current_ = IndexSection{kind, kinds[kind].item, pos_ + buf_.size(), 0, 0};
        hash_ = xxh64::State();
        chunked_ = chunked;
        chunk_sums_.clear();
        chunk_hash_ = xxh64::State();
        in_chunk_ = 0;
    }

    /// Continues the chunked section `kind` that the file holds from `offset`
    /// up to where this writer starts: `sums` are its whole chunks', and the
    /// file's bytes after them up to `size` (then zeros up to the start) are
    /// read a piece at a time and hashed into the next chunks.
    void resume(Kind kind, std::uint64_t offset, std::vector<std::uint64_t> sums,
                std::uint64_t size) {
        flush();
        current_ = IndexSection{kind, kinds[kind].item, offset, chunk * sums.size(), 0};
        hash_ = xxh64::State();
        chunked_ = true;
        chunk_sums_ = std::move(sums);
        chunk_hash_ = xxh64::State();
        in_chunk_ = 0;
        const std::uint64_t from = offset + current_.length;
        buf_.resize(buffer_size);
        for (std::uint64_t at = from; at < pos_;) {
            const bool held = at < size;  // past the file's end: zeros up to the start
            const auto piece = static_cast<std::size_t>(
                std::min<std::uint64_t>(buffer_size, (held ? size : pos_) - at));
            if (!held) {
                std::fill(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(piece), 0);
            } else if (!read_exactly(fd_, buf_.data(), piece, at)) {
                throw std::system_error(EIO, std::generic_category(),
                                        "the index file shrank while it was appended to");
            }
            hash_chunks(buf_.data(), piece);
            at += piece;
            check_interrupt();
        }
        buf_.clear();
        current_.length = pos_ - offset;
    }

    /// The section ended last.
    const IndexSection& last() const { return done_.back(); }

    std::uint64_t position() const { return pos_ + buf_.size(); }

    void put(const void* data, std::size_t n) {
        hash_.update(data, n);
        current_.length += n;
        auto p = static_cast<const unsigned char*>(data);
        if (chunked_) {
            hash_chunks(p, n);
        }
        if (buf_.size() + n > buffer_size) {
            flush();
            if (n >= buffer_size) {
                for (std::size_t at = 0; at < n; at += buffer_size) {
                    const std::size_t piece = std::min(buffer_size, n - at);
                    platform::write_at(fd_, p + at, piece, pos_);
                    pos_ += piece;
                    written();
                }
                return;
            }
        }
        buf_.insert(buf_.end(), p, p + n);
    }

    template <class T>
    void put_items(const T* data, std::size_t n) {
        if (n > 0) {
            put(data, n * sizeof(T));
        }
    }

    template <class T>
    void put_item(const T& value) {
        put(&value, sizeof(T));
    }

    /// Ends the section; a chunked one's chunk hashes are returned.
    std::vector<std::uint64_t> end() {
        // a chunked section is checked by its chunks, not as a whole
        current_.checksum = chunked_ ? 0 : hash_.digest();
        done_.push_back(current_);
        if (chunked_ && in_chunk_ > 0) {
            chunk_sums_.push_back(chunk_hash_.digest());
        }
        chunked_ = false;
        return std::move(chunk_sums_);
    }

    /// A section of one array (anything with data() and size()).
    template <class Items>
    void section(Kind kind, const Items& items) {
        begin(kind);
        put_items(items.data(), items.size());
        end();
    }

    /// Writes the rest; returns the head: header, the table of the sections
    /// (each at its place, whatever order they were written in), the
    /// generation and the file's id.
    std::vector<unsigned char> finish(const std::string& name, std::uint64_t doc_n, double avgdl,
                                      std::uint64_t generation, std::uint64_t file_id) {
        flush();
        const std::uint64_t end = pos_;
        std::vector<unsigned char> head(head_slot, 0);
        std::memcpy(head.data(), magic, sizeof magic);
        const std::uint32_t version = index_format_version;
        const auto count = static_cast<std::uint32_t>(sections_of("", index_format_version).size());
        std::memcpy(head.data() + 8, &version, 4);
        std::memcpy(head.data() + 12, &count, 4);
        std::memcpy(head.data() + 16, name.data(), std::min(name.size(), class_field));
        std::memcpy(head.data() + 32, &end, 8);
        std::memcpy(head.data() + 40, &doc_n, 8);
        std::memcpy(head.data() + 48, &avgdl, 8);
        for (const IndexSection& s : done_) {
            const std::size_t i = place_of(static_cast<Kind>(s.kind));
            unsigned char* e = head.data() + header_size + entry_size * i;
            const auto number = static_cast<std::uint32_t>(i + 1);  // its place, from 1
            std::memcpy(e, &number, 4);
            std::memcpy(e + 4, &s.item, 4);
            std::memcpy(e + 8, &s.offset, 8);
            std::memcpy(e + 16, &s.length, 8);
            std::memcpy(e + 24, &s.checksum, 8);
        }
        std::memcpy(head.data() + generation_at, &generation, 8);
        std::memcpy(head.data() + file_id_at, &file_id, 8);
        const std::uint64_t sum = head_checksum(head.data());
        std::memcpy(head.data() + 56, &sum, 8);
        return head;
    }

private:
    static constexpr std::size_t buffer_size = std::size_t{1} << 20;

    void hash_chunks(const unsigned char* p, std::size_t n) {
        for (std::size_t left = n; left > 0;) {
            const std::size_t take = std::min(left, chunk - in_chunk_);
            chunk_hash_.update(p + (n - left), take);
            in_chunk_ += take;
            left -= take;
            if (in_chunk_ == chunk) {
                chunk_sums_.push_back(chunk_hash_.digest());
                chunk_hash_ = xxh64::State();
                in_chunk_ = 0;
            }
        }
    }

    void pad() {
        const std::uint64_t at = pos_ + buf_.size();
        buf_.resize(buf_.size() + (align_up(at) - at), 0);
    }

    /// Writes what is buffered; a megabyte at a time, so Ctrl-C stops a
    /// save soon (the caller removes what it wrote).
    void flush() {
        platform::write_at(fd_, buf_.data(), buf_.size(), pos_);
        pos_ += buf_.size();
        buf_.clear();
        written();
    }

    void written() {
        check_interrupt();
        if (progress_ != nullptr && *progress_) {
            (*progress_)(pos_ - start_);
        }
    }

    int fd_;
    std::uint64_t pos_;  // file offset of buf_[0]
    std::uint64_t start_;
    const WriteProgress* progress_;
    std::vector<unsigned char> buf_;
    IndexSection current_;
    xxh64::State hash_;
    bool chunked_ = false;
    xxh64::State chunk_hash_;
    std::size_t in_chunk_ = 0;
    std::vector<std::uint64_t> chunk_sums_;
    std::vector<IndexSection> done_;
};

void put_map(SectionWriter& w, Kind keys, const TermMap<double>& map) {
    w.section(keys, map.keys());
    w.begin(static_cast<Kind>(keys + 1));
    for (TermId t : map.keys()) {
        w.put_item(map.at(t));
    }
    w.end();
}

/// Writes one array per segment after another, as one section.
template <class Tables>
void put_tables(SectionWriter& w, Kind kind, const Tables& tables) {
    w.begin(kind);
    for (const auto& t : tables) {
        w.put_items(t.data(), t.size());
    }
    w.end();
}

bool same_values(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](double x, double y) { return same_bits(x, y); });
}

bool same_tables(const std::vector<std::vector<double>>& a,
                 const std::vector<std::vector<double>>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_values);
}

/// Whether the class makes `rule`'s tables again, to the bit, from what the
/// file holds (its parameters, avgdl and the segments' length classes).
template <class M>
bool made_again(M& m, const RowRule& rule) {
    if (rule.kind == RowRule::Kind::by_term_k) {
        return false;
    }
    const std::shared_ptr<const RowRule> again = m.rule_as_set();
    if (again == nullptr || again->kind != rule.kind) {
        return false;
    }
    if (rule.kind == RowRule::Kind::by_length) {
        return same_tables(again->present, rule.present) && same_tables(again->absent, rule.absent);
    }
    return same_tables(again->norm, rule.norm) && same_values(again->params, rule.params);
}

void put_rows(SectionWriter& w, const TermMap<Row>& rows) {
    // Fills by document, each once however many rows share it.
    std::map<const Array<double>*, std::uint64_t> fill_index;
    std::vector<const Array<double>*> fills;
    for (TermId t : rows.keys()) {
        const Array<double>* by_doc = rows.at(t).fill.by_doc.get();
        if (by_doc != nullptr && fill_index.emplace(by_doc, fills.size()).second) {
            fills.push_back(by_doc);
        }
    }
    if (fills.size() >= no_fill) {
        throw std::length_error("too many fills by document for an index file");
    }
    w.section(TF_KEYS, rows.keys());
    w.begin(TF_ROWS);
    std::uint64_t end = 0;
    for (TermId t : rows.keys()) {
        const Row& row = rows.at(t);
        end += row.doc.size();
        const Array<double>* by_doc = row.fill.by_doc.get();
        const std::uint32_t fill =
            by_doc ? static_cast<std::uint32_t>(fill_index[by_doc]) : no_fill;
        w.put_item(RowRecord{row.size, bits(row.fill.value), end, fill, row.weight.table});
    }
    w.end();
    w.begin(TF_DOC);
    for (TermId t : rows.keys()) {
        w.put_items(rows.at(t).doc.data(), rows.at(t).doc.size());
    }
    w.end();
    w.begin(TF_WEIGHTS);
    std::uint64_t at = 0;
    for (TermId t : rows.keys()) {
        const Array<unsigned char>& bytes = rows.at(t).weight.bytes;
        static const unsigned char zeros[8] = {};
        w.put(zeros, weights_start(at) - at);
        w.put_items(bytes.data(), bytes.size());
        at = weights_start(at) + bytes.size();
    }
    w.end();
    w.begin(FILL_START);
    std::uint64_t fill_end = 0;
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
}

/// A number no other index file is likely to have.
std::uint64_t new_file_id() {
    std::random_device random;
    std::uint64_t id = std::uint64_t{random()} << 32 ^ random();
    id ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    id ^= reinterpret_cast<std::uintptr_t>(&id);
    return id != 0 ? id : 1;
}

bool same_documents(const Corpus& a, const Corpus& b) { return a.segments() == b.segments(); }

/// Whether dl is the documents' lengths, in order.
bool dl_is_lengths(const Base& m) {
    if (m.dl.size() != m.freq.docs()) {
        return false;
    }
    std::size_t at = 0;
    for (const auto& s : m.freq.segments()) {
        const std::uint32_t* lengths = s->lengths();
        if (m.dl.data() + at != lengths &&
            !std::equal(lengths, lengths + s->docs(), m.dl.begin() + at)) {
            return false;
        }
        at += s->docs();
    }
    return true;
}

/// Where a save puts the segments: after the small sections in a new file,
/// or after the end of a file that holds some of them already.
struct Plan {
    FileIdentity who;
    std::uint64_t file_id = 0;
    std::uint64_t generation = 1;
    std::uint64_t start = heads_end;  // where writing starts
    const WriteProgress* progress = nullptr;
    bool append = false;
    // appending:
    IndexSection segments;             // the file's segments section
    std::vector<std::uint64_t> sums;   // its whole chunks' sums
    std::uint64_t size = 0;            // the file's bytes: the section grows over them
    std::vector<std::uint64_t> where;  // per segment of the model: its offset in the section
};

constexpr std::uint64_t nowhere = UINT64_MAX;

template <class M>
IndexWrite write_model(int fd, const M& model, const std::string& label, Plan plan) {
    // A derived field goes in as its rule where it follows the documents the
    // file holds; any other as a map or rows.
    M m(model);
    std::uint64_t state[STATE_WORDS] = {};
    state[DL_DERIVED] = dl_is_lengths(m) ? 1 : 0;
    if (m.df.kind() == TermField::Kind::df && same_documents(m.df.corpus(), m.freq)) {
        state[DF_DERIVED] = 1;
    } else {
        m.df.edit(m.terms);
    }
    if (m.idf.kind() == TermField::Kind::idf && same_documents(m.idf.corpus(), m.freq)) {
        state[IDF_RULE] = static_cast<std::uint64_t>(m.idf.idf_kind());
        state[IDF_N] = m.idf.idf_n();
        state[IDF_FLOOR] = bits(m.idf.idf_floor());
    } else {
        m.idf.edit(m.terms);
    }
    const RowRule* rule = nullptr;
    if (m.tf.derived() && same_documents(m.tf.corpus(), m.freq)) {
        rule = m.tf.rule();
        state[TF_RULE] = static_cast<std::uint64_t>(rule->kind);
        if (made_again(m, *rule)) {
            state[TF_RULE] |= tables_derived;
        }
    } else {
        m.tf.edit(m.terms);
    }
    // the class's parameter per term, if it has one
    TermField* const own = m.term_parameter();
    const TermField* optk_column = nullptr;
    if (own != nullptr) {
        if (own->kind() == TermField::Kind::column && same_documents(own->corpus(), m.freq)) {
            const bool shared = rule != nullptr && rule->kind == RowRule::Kind::by_term_k &&
                                rule->term_k.column() == own->column();
            state[OPTK_HELD] = shared ? 2 : 1;
            optk_column = shared ? nullptr : own;
        } else {
            own->edit(m.terms);
        }
    }

    // Bytes read from a file get new checksums only once checked against
    // their own: a damaged chunk fails the save before anything is written.
    for (std::size_t i = 0; i < m.freq.segments().size(); ++i) {
        if (!plan.append || plan.where[i] == nowhere) {
            m.freq.segments()[i]->check_bytes();
        }
    }

    SectionWriter w(fd, plan.start, plan.progress);
    // the documents: each segment's bytes at a multiple of 64, in one
    // section; appending, those the file holds stay where they are, and the
    // new ones follow its end, each with its skip data
    std::vector<std::shared_ptr<const Segment>> segments = m.freq.segments();
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (!plan.append || plan.where[i] == nowhere) {
            segments[i] = Segment::with_skips(std::move(segments[i]));
        }
    }
    std::vector<std::uint64_t> table;
    std::uint64_t at = plan.append ? plan.start - plan.segments.offset : 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const bool kept = plan.append && plan.where[i] != nowhere;
        table.push_back(kept ? plan.where[i] : at);
        table.push_back(segments[i]->size());
        if (!kept) {
            at += align_up(segments[i]->size());
        }
    }
    std::uint64_t segments_at = 0;
    std::vector<std::uint64_t> sums;
    IndexSection written;
    auto put_segments = [&] {
        for (std::size_t i = 0; i < segments.size(); ++i) {
            if (!plan.append || plan.where[i] == nowhere) {
                static const unsigned char zeros[align] = {};
                w.put(segments[i]->data(), segments[i]->size());
                w.put(zeros, align_up(segments[i]->size()) - segments[i]->size());
            }
        }
        sums = w.end();
        written = w.last();
    };
    if (plan.append) {
        segments_at = plan.segments.offset;
        w.resume(SEGMENTS, plan.segments.offset, std::move(plan.sums), plan.size);
        put_segments();
    }
    w.begin(PARAMS);
    for (const std::uint64_t word : parameter_words(m)) {
        w.put_item(word);
    }
    w.end();
    w.begin(STATE);
    w.put_items(state, STATE_WORDS);
    w.end();
    w.section(LABEL, label);
    w.section(TERM_BYTES, m.terms.bytes());
    w.section(TERM_ENDS, m.terms.ends());
    if (state[DL_DERIVED] != 0) {
        w.section(DL, std::vector<std::uint32_t>());
    } else {
        w.section(DL, m.dl);
    }

    w.section(SEGMENT_TABLE, table);
    if (!plan.append) {
        w.begin(SEGMENTS, true);
        segments_at = w.position();
        put_segments();
    }
    w.section(CHUNK_SUMS, sums);

    put_map(w, DF_KEYS, m.df.map());
    put_map(w, IDF_KEYS, m.idf.map());
    put_rows(w, m.tf.rows());
    const std::vector<std::vector<double>> none;
    const bool by_length = rule != nullptr && rule->kind == RowRule::Kind::by_length;
    const bool by_term_k = rule != nullptr && rule->kind == RowRule::Kind::by_term_k;
    const bool by_count = rule != nullptr && rule->kind == RowRule::Kind::by_count;
    const bool tables = (state[TF_RULE] & tables_derived) == 0;
    put_tables(w, RULE_PRESENT, by_length && tables ? rule->present : none);
    put_tables(w, RULE_ABSENT, by_length && tables ? rule->absent : none);
    put_tables(w, RULE_NORM, (by_term_k || by_count) && tables ? rule->norm : none);
    const std::vector<Array<double>> no_column;
    put_tables(w, RULE_TERM_K, by_term_k ? *rule->term_k.column() : no_column);
    w.section(RULE_PARAMS, by_count ? rule->params : std::vector<double>());
    if (own != nullptr) {
        put_map(w, OPTK_KEYS, own->map());
    } else {
        put_map(w, OPTK_KEYS, TermMap<double>());
    }
    put_tables(w, OPTK_COLUMN, optk_column != nullptr ? *optk_column->column() : no_column);
    IndexWrite out;
    out.head = w.finish(model_name(m), m.doc_n, m.avgdl, plan.generation, plan.file_id);
    FilePlace place;
    place.section = written.offset;
    place.length = written.length;
    place.sums = std::make_shared<const std::vector<std::uint64_t>>(sums);
    place.device = plan.who.device;
    place.inode = plan.who.inode;
    place.file_id = plan.file_id;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        place.offset = segments_at + table[2 * i];
        out.placed.emplace_back(segments[i], place);
    }
    return out;
}

}  // namespace

std::string index_class_name(const Base& model) { return model_name(model); }

void IndexWrite::commit() const {
    for (const auto& [segment, place] : placed) {
        segment->set_place(std::make_shared<const FilePlace>(place));
    }
}

IndexWrite write_index(int fd, const Base& model, const std::string& label, FileIdentity who,
                       const WriteProgress& progress) {
    Plan plan;
    plan.who = who;
    plan.progress = &progress;
    plan.file_id = new_file_id();
    IndexWrite out;
    visit_model(model, [&](const auto& m) { out = write_model(fd, m, label, std::move(plan)); });
    platform::write_at(fd, out.head.data(), out.head.size(), 0);
    out.head_at = 0;
    if (progress) {
        progress(get64(out.head.data() + 32));  // the whole file, heads included
    }
    return out;
}

bool append_index(int fd, const Base& model, const std::string& label, FileIdentity who,
                  std::uint64_t size, IndexWrite& out, const WriteProgress& progress) {
    // The file's state: its newest sound head, of this format and class.
    std::vector<unsigned char> heads(heads_end);
    if (size < heads_end || !read_exactly(fd, heads.data(), heads_end, 0)) {
        return false;
    }
    const long newest = newest_head(heads.data());
    if (newest < 0) {
        return false;
    }
    const unsigned char* h = heads.data() + newest;
    const std::string name = model_name(model);
    if (std::string(reinterpret_cast<const char*>(h + 16),
                    strnlen(reinterpret_cast<const char*>(h + 16), class_field)) != name ||
        get32(h + 8) != index_format_version ||
        get32(h + 12) != sections_of("", index_format_version).size()) {
        return false;
    }
    // The next head's generation must be newer: at the last one the file is
    // written anew (from generation 1).
    if (get64(h + generation_at) == UINT64_MAX) {
        return false;
    }
    const std::uint64_t end = get64(h + 32);
    auto entry = [&](Kind kind) {
        const unsigned char* e = h + header_size + entry_size * place_of(kind);
        return IndexSection{kind, get32(e + 4), get64(e + 8), get64(e + 16), get64(e + 24)};
    };
    Plan plan;
    plan.who = who;
    plan.progress = &progress;
    plan.append = true;
    plan.file_id = get64(h + file_id_at);
    plan.generation = get64(h + generation_at) + 1;
    plan.segments = entry(SEGMENTS);
    const IndexSection held = entry(CHUNK_SUMS);
    const std::uint64_t s8 = plan.segments.offset, l8 = plan.segments.length;
    const std::uint64_t chunks = (l8 + chunk - 1) / chunk;
    if (end > size || s8 % align != 0 || s8 < heads_end || s8 > end || l8 > end - s8 ||
        held.offset > end || held.length > end - held.offset || held.length != 8 * chunks) {
        return false;
    }
    plan.sums.resize(chunks);
    if (!read_exactly(fd, reinterpret_cast<unsigned char*>(plan.sums.data()), held.length,
                      held.offset) ||
        index_checksum(plan.sums.data(), held.length) != held.checksum) {
        return false;
    }
    // How much of the segments section, from its start, the file holds as
    // it was in the state a place was recorded in: the same file (id,
    // device, inode), the section where it was, the sums of the chunks whole
    // in both the same, and the chunk after them hashed again as that state
    // had it. A copy of another state of the file, or another file that got
    // its inode, holds less (or none) of it.
    std::vector<std::pair<const std::vector<std::uint64_t>*, std::uint64_t>> states;
    std::vector<unsigned char> piece;
    auto agreed = [&](const FilePlace& p) -> std::uint64_t {
        for (const auto& [sums, n] : states) {
            if (sums == p.sums.get()) {
                return n;
            }
        }
        std::uint64_t n = 0;
        if (p.sums != nullptr && p.section == s8 &&
            p.sums->size() == (p.length + chunk - 1) / chunk) {
            const std::uint64_t common = std::min(p.length, l8);
            const std::uint64_t whole = common / chunk;
            n = std::equal(p.sums->begin(), p.sums->begin() + static_cast<std::ptrdiff_t>(whole),
                           plan.sums.begin())
                    ? common
                    : 0;
            if (n > 0 && common % chunk != 0) {
                const std::uint64_t to = std::min(p.length, (whole + 1) * chunk);
                piece.resize(to - whole * chunk);
                const bool same =
                    to <= size - s8 &&
                    read_exactly(fd, piece.data(), piece.size(), s8 + whole * chunk) &&
                    index_checksum(piece.data(), piece.size()) == (*p.sums)[whole];
                n = same ? common : whole * chunk;
            }
        }
        states.emplace_back(p.sums.get(), n);
        return n;
    };

    // Which of the model's segments the file holds, and whether keeping them
    // is worth it: not once the bytes no state uses outweigh the ones it does.
    FilePlace file;
    file.device = who.device;
    file.inode = who.inode;
    file.file_id = plan.file_id;
    const auto& segments = model.freq.segments();
    std::vector<std::shared_ptr<const FilePlace>> places;  // kept alive for `states`
    std::uint64_t kept = 0, added = 0;
    for (const auto& s : segments) {
        places.push_back(s->place());
        const FilePlace* p = places.back().get();
        bool here =
            p != nullptr && p->same_file(file) && p->offset >= s8 && (p->offset - s8) % align == 0;
        if (here) {
            const std::uint64_t held_bytes = agreed(*p);
            here = p->offset - s8 <= held_bytes && s->size() <= held_bytes - (p->offset - s8);
        }
        plan.where.push_back(here ? p->offset - s8 : nowhere);
        (here ? kept : added) += align_up(s->size());
    }
    const std::uint64_t start = align_up(size);
    if (kept == 0 || (start - heads_end) - kept > kept + added) {
        return false;
    }
    // The segments section grows to the end of the file, and new segments
    // follow: its chunks from the last whole one on are hashed again over
    // what lies between, streamed (the old last chunk checked first, so that
    // no damaged byte gets a new sum).
    const std::uint64_t whole = l8 / chunk;
    if (l8 % chunk != 0) {
        piece.resize(l8 - whole * chunk);
        if (!read_exactly(fd, piece.data(), piece.size(), s8 + whole * chunk) ||
            index_checksum(piece.data(), piece.size()) != plan.sums[whole]) {
            return false;
        }
    }
    plan.sums.resize(whole);
    plan.start = start;
    plan.size = size;
    const bool first = newest != 0;  // the head not in use
    visit_model(model, [&](const auto& m) { out = write_model(fd, m, label, std::move(plan)); });
    if (first) {  // its first bytes are the file's own, never rewritten
        out.head.erase(out.head.begin(), out.head.begin() + fixed_prefix);
        out.head_at = fixed_prefix;
    } else {
        out.head_at = head_slot;
    }
    return true;
}

namespace {

/// The save by appending to the index file at `path`, where that file holds
/// some of the model's segments; false, having written nothing, where it is
/// to be written anew (no such file, another format or class, too much of it
/// dead, or another save holding it).
bool append_to_file(const std::string& path, const Base& model, const std::string& label,
                    const WriteProgress& progress) {
    if (!platform::has_locks()) {
        return false;
    }
    platform::SaveTarget target;
    try {
        target = platform::save_target(path);
    } catch (const std::exception&) {
        return false;  // the save that writes anew says why
    }
    if (!target.exists) {
        return false;
    }
    platform::File file = platform::open_existing(target.path);
    const int fd = file.fd();
    if (fd < 0 || platform::status(fd).kind != platform::FileKind::regular ||
        !platform::try_lock(fd)) {
        return false;
    }
    // Read under the lock: another save may have appended until it was taken.
    const platform::Status st = platform::status(fd);
    platform::Status now;
    try {
        if (!platform::status_of(target.path, now)) {
            return false;  // removed meanwhile: written anew
        }
    } catch (const platform::FileError&) {
        return false;
    }
    if (now.device != st.device || now.inode != st.inode) {
        return false;  // replaced meanwhile: written anew over what is there now
    }
    IndexWrite written;
    bool head_written = false;
    try {
        if (!append_index(fd, model, label, FileIdentity{st.device, st.inode}, st.size, written,
                          progress)) {
            return false;
        }
        platform::sync(fd);
        head_written = true;  // from here the file holds the new state, or the old
        platform::write_at(fd, written.head.data(), written.head.size(), written.head_at);
        platform::sync(fd);
    } catch (...) {
        if (!head_written) {  // the bytes this save appended belong to no state
            try {
                platform::truncate(fd, st.size);
            } catch (const std::exception&) {
            }
        }
        throw;
    }
    written.commit();
    return true;
}

}  // namespace

void save_index_file(const std::string& path, const Base& model, const std::string& label,
                     bool anew, const WriteProgress& progress,
                     const std::function<void(int)>& before_rename) {
    if (!anew && append_to_file(path, model, label, progress)) {
        return;
    }
    const platform::SaveTarget target = platform::save_target(path);
    IndexWrite written;
    platform::write_replacing(
        target,
        [&](int fd, const platform::Status& st) {
            written = write_index(fd, model, label, FileIdentity{st.device, st.inode}, progress);
        },
        before_rename);
    written.commit();
}

std::uint64_t index_checksum(const void* data, std::size_t n) { return xxh64::hash(data, n); }

}  // namespace tallyrank
