#include "query/score.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#if defined(_MSC_VER)
#include <intrin.h>
#endif

#include "store/cursor.hpp"
#include "util/interrupt.hpp"

namespace tallyrank {

namespace {

/// The index of the lowest set bit of a nonzero word.
std::size_t lowest_bit(std::uint64_t w) {
#if defined(_MSC_VER)
    unsigned long i;
    _BitScanForward64(&i, w);
    return i;
#else
    return static_cast<std::size_t>(__builtin_ctzll(w));
#endif
}

/// Documents taken at a time from a word of touched bits.
constexpr int lanes = 4;

/// A token's part of a document's score, times the query's weight of it.
double weighted(const QueryTerm& t, double part) {
    return t.weight == 1.0 ? part : t.weight * part;
}

}  // namespace

void QueryScores::dense(std::size_t n, std::vector<double>& out) const {
    out.assign(n, fill_score);
    for (std::size_t e = 0; e < doc.size(); ++e) {
        out[doc[e]] = score[e];
    }
}

namespace {

/// The postings of a derived term, over all its segments.
std::size_t postings_of(const DerivedTerm& t) {
    std::size_t k = 0;
    for (const auto& part : t.parts) {
        k += static_cast<std::size_t>(part.entry.df);
    }
    return k;
}

/// What row views of the scorer's own memory keep alive: nothing.
const std::shared_ptr<const void>& unowned() {
    static const std::shared_ptr<const void> none = std::make_shared<char>(0);
    return none;
}

}  // namespace

double DerivedTerm::Part::bound(std::uint32_t lo, std::uint32_t hi, std::uint32_t max_count) const {
    double best = -std::numeric_limits<double>::infinity();  // NaN weights are passed over
    if (count_weight == nullptr) {
        for (std::uint32_t c = lo; c <= hi; ++c) {
            best = present[c] > best ? present[c] : best;  // one of the weights itself
        }
        return best;
    }
    return count_bound(norm, lo, hi, static_cast<double>(max_count), params);
}

const std::vector<QueryTerm>& Scorer::rows_of(const std::vector<QueryTerm>& query) {
    bool any = false;
    for (const auto& t : query) {
        any |= t.derived != nullptr;
    }
    if (!any) {
        return query;
    }
    query_ = query;
    if (rows_.size() < query.size()) {
        rows_.resize(query.size());
        doc_.resize(query.size());
        weight_.resize(query.size());
    }
    for (std::size_t j = 0; j < query.size(); ++j) {
        const DerivedTerm* t = query[j].derived;
        if (t == nullptr) {
            continue;
        }
        std::vector<std::uint32_t>& doc = doc_[j];
        std::vector<double>& weight = weight_[j];
        doc.clear();
        weight.clear();
        doc.reserve(postings_of(*t));
        weight.reserve(doc.capacity());
        for (const auto& part : t->parts) {
            const Segment& s = *part.segment;
            const unsigned char* codes = s.class_codes();
            const unsigned width = s.code_width();
            const double* present = part.present.data();
            PostingCursor cursor(s, part.entry, part.count_weight != nullptr);
            if (part.count_weight != nullptr) {
                for (std::size_t k; (k = cursor.block_size()) != 0; cursor.next_block()) {
                    const std::uint32_t* d = cursor.block_docs();
                    const std::uint32_t* c = cursor.block_counts();
                    for (std::size_t e = 0; e < k; ++e) {
                        doc.push_back(static_cast<std::uint32_t>(part.first_doc + d[e]));
                        weight.push_back(part.count_weight(
                            static_cast<double>(c[e]),
                            part.norm[Segment::code_at(codes, width, d[e])], part.params));
                    }
                }
                continue;
            }
            const auto first_doc = static_cast<std::uint32_t>(part.first_doc);
            for (std::size_t k; (k = cursor.block_size()) != 0; cursor.next_block()) {
                const std::uint32_t* d = cursor.block_docs();
                const std::size_t at = doc.size();
                doc.resize(at + k);
                weight.resize(at + k);
                std::uint32_t* doc_out = doc.data() + at;
                double* weight_out = weight.data() + at;
                for (std::size_t e = 0; e < k; ++e) {
                    doc_out[e] = first_doc + d[e];
                }
                if (width == 1) {  // the common case: at most 256 length classes
                    for (std::size_t e = 0; e < k; ++e) {
                        weight_out[e] = present[codes[d[e]]];
                    }
                } else {
                    for (std::size_t e = 0; e < k; ++e) {
                        weight_out[e] = present[Segment::code_at(codes, width, d[e])];
                    }
                }
            }
        }
        Row& row = rows_[j];
        row.size = t->size;
        row.fill = t->fill;
        row.doc = Array<std::uint32_t>::view(doc.data(), doc.size(), unowned());
        row.weight.table = 0;
        row.weight.bytes = Array<unsigned char>::view(
            reinterpret_cast<const unsigned char*>(weight.data()), 8 * weight.size(), unowned());
        query_[j].row = &row;
        query_[j].derived = nullptr;
    }
    return query_;
}

double Scorer::working_bytes(std::size_t n, const std::vector<std::vector<QueryTerm>>& queries,
                             bool matched) {
    // the block's sums, counts and bits, its walks and tables, allowed for
    // as a block eight times as large: a bound, like the rows counted below
    const double allowed = 8.0 * static_cast<double>(block);
    double bytes = allowed * (sizeof(double) + sizeof(std::uint32_t)) + allowed / 8 +
                   static_cast<double>(n) * (sizeof(std::uint32_t) + sizeof(double));
    std::vector<std::size_t> decoded;  // per place in the query
    std::size_t most_postings = 0;
    for (const auto& query : queries) {
        if (decoded.size() < query.size()) {
            decoded.resize(query.size(), 0);
        }
        std::size_t postings = 0;
        for (std::size_t j = 0; j < query.size(); ++j) {
            const std::size_t k = query[j].derived != nullptr ? postings_of(*query[j].derived)
                                                              : query[j].row->doc.size();
            if (query[j].derived != nullptr) {
                decoded[j] = std::max(decoded[j], k);
            }
            postings += k;
        }
        most_postings = std::max(most_postings, postings);
    }
    for (const std::size_t k : decoded) {
        bytes += static_cast<double>(k) * (sizeof(std::uint32_t) + sizeof(double));
    }
    if (matched) {
        bytes += static_cast<double>(most_postings) * sizeof(std::uint32_t);
    }
    return bytes;
}

/// A query token's entries in document order: a row's listed entries, or a
/// derived term's postings, part by part, a block at a time.
struct Scorer::Walk {
    const std::uint32_t* doc = nullptr;  // a row's
    WeightReader val{nullptr, nullptr, 8};
    std::size_t size = 0, e = 0;
    const DerivedTerm* derived = nullptr;
    std::size_t part = 0;
    std::unique_ptr<PostingCursor> cursor;  // of parts[part], set while postings remain
    std::size_t at = 0;                     // in the cursor's block
    CountTable* table = nullptr;            // of parts[part], for a count model

    /// The next document to visit, SIZE_MAX past the last.
    std::size_t next() const {
        if (derived == nullptr) {
            return e < size ? doc[e] : SIZE_MAX;
        }
        return cursor ? derived->parts[part].first_doc + cursor->block_docs()[at] : SIZE_MAX;
    }
};

/// A count model's weights in one segment for the small counts, by count and
/// length class, each computed when first needed: the same call as for a
/// posting, so the same value.
struct Scorer::CountTable {
    static constexpr std::uint32_t counts = 16;

    CountWeight weight;
    const double* norm;
    const double* params;
    std::uint32_t classes;
    std::vector<double> value;         // count * classes + class
    std::vector<unsigned char> known;  // likewise

    double at(std::uint32_t c, std::uint32_t cls) {
        if (c >= counts) {
            return weight(static_cast<double>(c), norm[cls], params);
        }
        const std::size_t i = std::size_t{c} * classes + cls;
        if (known[i] == 0) {
            value[i] = weight(static_cast<double>(c), norm[cls], params);
            known[i] = 1;
        }
        return value[i];
    }
};

Scorer::Scorer(std::size_t n) : n_(n) {}
Scorer::~Scorer() = default;
Scorer::Scorer(Scorer&&) noexcept = default;
Scorer& Scorer::operator=(Scorer&&) noexcept = default;

Scorer::CountTable& Scorer::table_of(const DerivedTerm::Part& part) {
    for (const auto& t : tables_) {
        if (t->weight == part.count_weight && t->norm == part.norm && t->params == part.params) {
            return *t;
        }
    }
    auto t = std::make_unique<CountTable>();
    t->weight = part.count_weight;
    t->norm = part.norm;
    t->params = part.params;
    t->classes = part.segment->classes();
    t->value.assign(std::size_t{CountTable::counts} * t->classes, 0.0);
    t->known.assign(t->value.size(), 0);
    tables_.push_back(std::move(t));
    return *tables_.back();
}

void Scorer::start(Walk& w, const QueryTerm& t) {
    w.derived = t.derived;
    w.cursor.reset();
    w.table = nullptr;
    w.at = 0;
    if (t.derived == nullptr) {
        w.doc = t.row->doc.data();
        w.val = t.row->weight.reader();
        w.size = t.row->doc.size();
        w.e = 0;
        return;
    }
    for (w.part = 0; w.part < t.derived->parts.size(); ++w.part) {
        const DerivedTerm::Part& part = t.derived->parts[w.part];
        auto cursor = std::make_unique<PostingCursor>(*part.segment, part.entry,
                                                      part.count_weight != nullptr);
        if (cursor->block_size() != 0) {
            w.cursor = std::move(cursor);
            w.table = part.count_weight != nullptr ? &table_of(part) : nullptr;
            return;
        }
    }
}

void Scorer::add_block(Walk& w, const QueryTerm& t, std::size_t j, std::size_t start,
                       std::size_t end, bool fills, std::uint64_t& near) {
    double* acc = acc_.data();
    std::uint32_t* at = at_.data();
    std::uint64_t* touched = touched_.data();
    const double idf = t.idf;
    const double q = t.weight;
    // the sums of documents doc[e] - base, weights weight(e), e in [from, to)
    auto add = [&](const std::uint32_t* doc, std::size_t base, std::size_t from, std::size_t to,
                   auto weight) {
        auto sum = [&](auto term) {
            if (fills) {
                for (std::size_t e = from; e < to; ++e) {
                    const std::size_t i = base + doc[e] - start;
                    acc[i] = catch_up(acc[i], at[i], j) + term(weight(e));
                    at[i] = static_cast<std::uint32_t>(j + 1);
                    touched[i / 64] |= std::uint64_t{1} << (i % 64);
                    near |= std::uint64_t{1} << (i / 64 % 64);
                }
            } else {
                for (std::size_t e = from; e < to; ++e) {
                    const std::size_t i = base + doc[e] - start;
                    acc[i] += term(weight(e));
                    touched[i / 64] |= std::uint64_t{1} << (i % 64);
                    near |= std::uint64_t{1} << (i / 64 % 64);
                }
            }
        };
        if (q == 1.0) {
            sum([&](double v) { return v * idf; });
        } else {
            sum([&](double v) { return q * (v * idf); });
        }
    };
    if (w.derived == nullptr) {
        std::size_t to = w.e;
        while (to < w.size && w.doc[to] < end) {
            ++to;
        }
        const WeightReader val = w.val;
        add(w.doc, 0, w.e, to, [&](std::size_t e) { return val[e]; });
        w.e = to;
        return;
    }
    while (w.cursor) {
        const DerivedTerm::Part& part = w.derived->parts[w.part];
        const std::uint32_t* d = w.cursor->block_docs();
        const std::size_t k = w.cursor->block_size();
        const std::size_t base = part.first_doc;
        if (base + d[w.at] >= end) {
            return;
        }
        // the block's postings before end
        const std::size_t to =
            base + d[k - 1] < end
                ? k
                : static_cast<std::size_t>(
                      std::lower_bound(d + w.at, d + k, static_cast<std::uint32_t>(end - base)) -
                      d);
        // their weights, looked up by length class (and count)
        const Segment& s = *part.segment;
        const unsigned char* codes = s.class_codes();
        const unsigned width = s.code_width();
        double* g = gathered_.data();
        if (w.table != nullptr) {
            const std::uint32_t* c = w.cursor->block_counts();
            CountTable& table = *w.table;
            for (std::size_t e = w.at; e < to; ++e) {
                g[e] = table.at(c[e], Segment::code_at(codes, width, d[e]));
            }
        } else if (width == 1) {  // the common case: at most 256 length classes
            const double* present = part.present.data();
            for (std::size_t e = w.at; e < to; ++e) {
                g[e] = present[codes[d[e]]];
            }
        } else {
            const double* present = part.present.data();
            for (std::size_t e = w.at; e < to; ++e) {
                g[e] = present[Segment::code_at(codes, width, d[e])];
            }
        }
        add(d, base, w.at, to, [g](std::size_t e) { return g[e]; });
        if (to < k) {
            w.at = to;
            return;
        }
        w.at = 0;
        w.cursor->next_block();
        while (w.cursor->block_size() == 0) {  // on to the next part with postings
            w.cursor.reset();
            w.table = nullptr;
            if (++w.part == w.derived->parts.size()) {
                return;
            }
            const DerivedTerm::Part& next = w.derived->parts[w.part];
            w.cursor = std::make_unique<PostingCursor>(*next.segment, next.entry,
                                                       next.count_weight != nullptr);
            w.table = next.count_weight != nullptr ? &table_of(next) : nullptr;
        }
    }
}

void Scorer::score(const std::vector<QueryTerm>& query, QueryScores& out) {
    out.every_document = false;
    for (const auto& t : query) {
        if ((t.derived != nullptr ? t.derived->fill : t.row->fill).by_doc) {
            return score_dense(rows_of(query), out);
        }
    }
    const std::size_t m = query.size();
    fill_.resize(m);
    nonzero_.assign(m + 1, 0);
    double fill_score = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
        const Fill& fill =
            query[j].derived != nullptr ? query[j].derived->fill : query[j].row->fill;
        const double p = weighted(query[j], fill.value * query[j].idf);
        fill_[j] = p;
        fill_score += p;
        nonzero_[j + 1] = nonzero_[j] + !(p == 0.0);
    }
    out.fill_score = fill_score;
    std::size_t remaining = 0;
    for (const auto& t : query) {
        remaining += t.derived != nullptr ? postings_of(*t.derived) : t.row->doc.size();
    }
    if (remaining == 0 || n_ == 0) {
        out.doc.clear();
        out.score.clear();
        return;
    }
    // room for every listed document: each comes out once
    const std::size_t room = std::min(remaining, n_);
    if (out.doc.size() < room + lanes) {  // and the places a word's last four may pass
        out.doc.resize(room + lanes);
        out.score.resize(room + lanes);
    }
    std::uint32_t* doc_out = out.doc.data();
    double* score_out = out.score.data();
    std::size_t listed = 0;
    if (acc_.empty()) {
        acc_.assign(block, 0.0);
        at_.assign(block, 0);
        touched_.assign(block / 64, 0);
        gathered_.resize(codec::block);
    }
    if (walks_.size() < m) {
        walks_.resize(m);
    }
    for (std::size_t j = 0; j < m; ++j) {
        start(walks_[j], query[j]);
    }
    const bool fills = nonzero_[m] != 0;
    double* acc = acc_.data();
    std::uint32_t* at = at_.data();
    std::uint64_t* touched = touched_.data();
    for (std::size_t start = 0;; start += block) {
        std::size_t next = SIZE_MAX;  // the first document still to visit
        for (std::size_t j = 0; j < m; ++j) {
            next = std::min(next, walks_[j].next());
        }
        if (next >= n_) {
            break;
        }
        start = std::max(start, next / block * block);
        const std::size_t end = std::min(n_, start + block);
        // bit b: some touched word t with t % 64 == b may be nonzero, kept in
        // a register rather than beside touched, whose store the next posting
        // would wait on
        std::uint64_t near = 0;
        for (std::size_t j = 0; j < m; ++j) {
            add_block(walks_[j], query[j], j, start, end, fills, near);
        }
        // the touched documents in order; their sums reset for the next block.
        // A word's documents are taken four at a time whatever it holds, the
        // output moving on only while bits remain, so no branch depends on a
        // document: a place past the last takes the word's highest document
        // (already out, or never touched and 0) and is written over.
        for (std::size_t w = 0; w < block / 4096; ++w) {
            for (std::uint64_t ws = near; ws != 0; ws &= ws - 1) {
                const std::size_t t = w * 64 + lowest_bit(ws);
                std::uint64_t bits = touched[t];
                do {
                    for (int lane = 0; lane < lanes; ++lane) {
                        const std::size_t i = t * 64 + lowest_bit(bits | std::uint64_t{1} << 63);
                        doc_out[listed] = static_cast<std::uint32_t>(start + i);
                        score_out[listed] = fills ? catch_up(acc[i], at[i], m) : acc[i];
                        listed += bits != 0;
                        acc[i] = 0.0;
                        at[i] = 0;
                        bits &= bits - 1;
                    }
                } while (bits != 0);
                touched[t] = 0;
            }
        }
    }
    for (std::size_t j = 0; j < m; ++j) {
        walks_[j].cursor.reset();
    }
    out.doc.resize(listed);
    out.score.resize(listed);
}

/// acc plus the fills of tokens [from, to), added one by one. A sum that
/// starts from +0.0 is never -0.0, so adding a zero of either sign leaves it
/// as it is.
double Scorer::catch_up(double acc, std::size_t from, std::size_t to) const {
    if (nonzero_[to] == nonzero_[from]) {
        return acc;
    }
    for (std::size_t j = from; j < to; ++j) {
        acc += fill_[j];
    }
    return acc;
}

void Scorer::score_dense(const std::vector<QueryTerm>& query, QueryScores& out) const {
    out.every_document = true;
    out.matched.clear();
    if (want_matched_) {
        for (const auto& t : query) {
            out.matched.insert(out.matched.end(), t.row->doc.begin(), t.row->doc.end());
        }
        std::sort(out.matched.begin(), out.matched.end());
        out.matched.erase(std::unique(out.matched.begin(), out.matched.end()), out.matched.end());
    }
    out.fill_score = 0.0;
    out.doc.resize(n_);
    std::iota(out.doc.begin(), out.doc.end(), std::uint32_t{0});
    out.score.assign(n_, 0.0);
    for (const auto& t : query) {
        const Row& row = *t.row;
        const WeightReader weight = row.weight.reader();
        std::size_t e = 0;
        for (std::size_t i = 0; i < n_; ++i) {
            const bool listed = e < row.doc.size() && row.doc[e] == i;
            const double w = listed ? weight[e++] : row.fill.at(i);
            out.score[i] += weighted(t, w * t.idf);
        }
    }
}

}  // namespace tallyrank
