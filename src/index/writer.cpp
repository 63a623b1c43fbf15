// Writing an index file: the model's segments as they are, its derived
// fields as the rules they follow, and every other field as maps and rows.

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>
#include <type_traits>

#include "index/format.hpp"
#include "index/index_file.hpp"
#include "model/registry.hpp"
#include "platform/platform.hpp"
#include "util/xxhash64.hpp"

namespace tallyrank {

using namespace index_format;

namespace {

/// Sections written one after another, each aligned, hashed as written; a
/// chunked section also gets a hash per chunk (of `chunk` bytes).
class SectionWriter {
public:
    SectionWriter(int fd, std::size_t count)
        : fd_(fd), pos_(align_up(header_size + entry_size * count)) {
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

    void put(const void* data, std::size_t n) {
        hash_.update(data, n);
        current_.length += n;
        auto p = static_cast<const unsigned char*>(data);
        if (chunked_) {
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
        if (buf_.size() + n > buffer_size) {
            flush();
            if (n >= buffer_size) {
                platform::write_at(fd_, p, n, pos_);
                pos_ += n;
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
        current_.checksum = hash_.digest();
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

    /// Writes the rest, then the header and section table at offset 0.
    void finish(const std::string& name, std::uint64_t doc_n, double avgdl) {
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
        std::memcpy(head.data() + 48, &avgdl, 8);
        for (std::size_t i = 0; i < done_.size(); ++i) {
            unsigned char* e = head.data() + header_size + entry_size * i;
            const auto number = static_cast<std::uint32_t>(i + 1);  // its place, from 1
            std::memcpy(e, &number, 4);
            std::memcpy(e + 4, &done_[i].item, 4);
            std::memcpy(e + 8, &done_[i].offset, 8);
            std::memcpy(e + 16, &done_[i].length, 8);
            std::memcpy(e + 24, &done_[i].checksum, 8);
        }
        const std::uint64_t sum = index_checksum(head.data(), head.size());
        std::memcpy(head.data() + 56, &sum, 8);
        platform::write_at(fd_, head.data(), head.size(), 0);
    }

private:
    static constexpr std::size_t buffer_size = std::size_t{1} << 20;

    void pad() {
        const std::uint64_t at = pos_ + buf_.size();
        buf_.resize(buf_.size() + (align_up(at) - at), 0);
    }

    void flush() {
        platform::write_at(fd_, buf_.data(), buf_.size(), pos_);
        pos_ += buf_.size();
        buf_.clear();
    }

    int fd_;
    std::uint64_t pos_;  // file offset of buf_[0]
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

template <class M>
void write_model(int fd, const M& model, const std::string& label) {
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
    } else {
        m.tf.edit(m.terms);
    }
    const TermField* optk_column = nullptr;
    if constexpr (std::is_same_v<M, BM25T>) {
        if (m.optk_set.kind() == TermField::Kind::column &&
            same_documents(m.optk_set.corpus(), m.freq)) {
            const bool shared = rule != nullptr && rule->kind == RowRule::Kind::by_term_k &&
                                rule->term_k.column() == m.optk_set.column();
            state[OPTK_HELD] = shared ? 2 : 1;
            optk_column = shared ? nullptr : &m.optk_set;
        } else {
            m.optk_set.edit(m.terms);
        }
    }

    SectionWriter w(fd, sections_of("", index_format_version).size());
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

    // the documents: each segment's bytes at a multiple of 64, in one section
    std::vector<std::uint64_t> table;
    std::uint64_t at = 0;
    for (const auto& s : m.freq.segments()) {
        table.push_back(at);
        table.push_back(s->size());
        at += align_up(s->size());
    }
    w.section(SEGMENT_TABLE, table);
    w.begin(SEGMENTS, true);
    for (const auto& s : m.freq.segments()) {
        static const unsigned char zeros[align] = {};
        w.put(s->data(), s->size());
        w.put(zeros, align_up(s->size()) - s->size());
    }
    w.section(CHUNK_SUMS, w.end());

    put_map(w, DF_KEYS, m.df.map());
    put_map(w, IDF_KEYS, m.idf.map());
    put_rows(w, m.tf.rows());
    const std::vector<std::vector<double>> none;
    const bool by_length = rule != nullptr && rule->kind == RowRule::Kind::by_length;
    const bool by_term_k = rule != nullptr && rule->kind == RowRule::Kind::by_term_k;
    const bool by_count = rule != nullptr && rule->kind == RowRule::Kind::by_count;
    put_tables(w, RULE_PRESENT, by_length ? rule->present : none);
    put_tables(w, RULE_ABSENT, by_length ? rule->absent : none);
    put_tables(w, RULE_NORM, by_term_k || by_count ? rule->norm : none);
    const std::vector<Array<double>> no_column;
    put_tables(w, RULE_TERM_K, by_term_k ? *rule->term_k.column() : no_column);
    w.section(RULE_PARAMS, by_count ? rule->params : std::vector<double>());
    if constexpr (std::is_same_v<M, BM25T>) {
        put_map(w, OPTK_KEYS, m.optk_set.map());
    } else {
        put_map(w, OPTK_KEYS, TermMap<double>());
    }
    put_tables(w, OPTK_COLUMN, optk_column != nullptr ? *optk_column->column() : no_column);
    w.finish(model_name(m), *m.doc_n, m.avgdl);
}

}  // namespace

std::string index_class_name(const Base& model) { return model_name(model); }

void write_index(int fd, const Base& model, const std::string& label) {
    visit_model(model, [&](const auto& m) { write_model(fd, m, label); });
}

std::uint64_t index_checksum(const void* data, std::size_t n) { return xxh64::hash(data, n); }

}  // namespace tallyrank
