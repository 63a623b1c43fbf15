/*
 * Resolves query tokens to weight rows and sums weight times idf per document. query_terms turns
 * token lists into the row and idf pairs that Scorer::score consumes; lacks_idf and
 * add_missing_idf find and fill gaps in idf. Scorer walks the ascending rows together, one block
 * of documents at a time, and lists only documents that some row lists; the others share
 * fill_score. Sums are added in token order on either route, so rounding matches a plain pass over
 * every document. The working arrays persist between calls and must be left zeroed.
 */
#include "engine/score.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#if defined(_MSC_VER)
#include <intrin.h>
#endif

#include "engine/describe.hpp"
#include "engine/interrupt.hpp"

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

}  // namespace

void QueryScores::dense(std::size_t n, std::vector<double>& out) const {
    out.assign(n, fill_score);
    for (std::size_t e = 0; e < doc.size(); ++e) {
        out[doc[e]] = score[e];
    }
}

namespace {

/// The model's id and row of every distinct query token (no_term and null
/// where tf lacks it), after checking that each row covers `n` documents.
struct Resolved {
    // Both are indexed by the query vocabulary's own ids, so each distinct token is looked up once
    // however often it occurs.
    std::vector<TermId> id_of;
    std::vector<const Row*> row_of;

    Resolved(const Vocab& terms, const TermMap<Row>& tf, std::size_t n, const TokenLists& queries)
        : id_of(queries.vocab.size(), no_term), row_of(queries.vocab.size(), nullptr) {
        InterruptPoll poll;
        for (TermId local = 0; local < id_of.size(); ++local) {
            const TermId id = terms.find(queries.vocab.term(local));
            const Row* row = id == no_term ? nullptr : tf.find(id);
            // A row longer than n is accepted; Scorer stops at its own document count.
            if (row != nullptr && row->size < n) {
                // the term is rendered where the error is raised: this may run
                // without the interpreter lock (a shard's query)
                throw TermError(
                    "len(tf[", terms.term(id),
                    "]) is " + std::to_string(row->size) + " but doc_n is " + std::to_string(n));
            }
            id_of[local] = id;
            row_of[local] = row;
            poll(16);
        }
    }
};

}  // namespace

std::vector<std::vector<QueryTerm>> query_terms(const Vocab& terms, const TermMap<Row>& tf,
                                                const TermMap<double>& idf, std::size_t n,
                                                const TokenLists& queries) {
    const Resolved r(terms, tf, n, queries);
    std::vector<std::vector<QueryTerm>> out(queries.size());
    InterruptPoll poll;
    for (std::size_t q = 0; q < queries.size(); ++q) {
        for (const TermId* t = queries.begin(q); t != queries.end(q); ++t) {
            // A token without a row is dropped, while one without an idf stays with factor 0.0. A
            // repeated token is pushed, and so counted, each time. The row pointers lead into tf,
            // which must outlive the result.
            if (const Row* row = r.row_of[*t]) {
                const double* known = idf.find(r.id_of[*t]);
                out[q].push_back({row, known != nullptr ? *known : 0.0});
            }
        }
        poll(1 + queries.length(q));
    }
    return out;
}

// Makes the same test as add_missing_idf but writes nothing. A term without a row in tf does not
// count as missing. With n = 0 both return before the row lengths are checked.
bool lacks_idf(const Vocab& terms, const TermMap<Row>& tf, const TermMap<double>& idf,
               std::size_t n, const TokenLists& queries) {
    if (n == 0) {
        return false;
    }
    const Resolved r(terms, tf, n, queries);
    for (TermId local = 0; local < r.id_of.size(); ++local) {
        if (r.row_of[local] != nullptr && !idf.contains(r.id_of[local])) {
            return true;
        }
    }
    return false;
}

void add_missing_idf(const Vocab& terms, const TermMap<Row>& tf, TermMap<double>& idf,
                     std::size_t n, const TokenLists& queries) {
    if (n == 0) {
        return;
    }
    // A short row throws here, before idf has been changed.
    const Resolved r(terms, tf, n, queries);
    for (const TermId local : queries.ids) {
        if (r.row_of[local] != nullptr && !idf.contains(r.id_of[local])) {
            idf[r.id_of[local]] = 0.0;
        }
    }
}

void Scorer::score(const std::vector<QueryTerm>& query, QueryScores& out) {
    for (const auto& t : query) {
        // A fill that varies by document leaves no single score for the unlisted, so one such row
        // sends the whole query to the dense pass.
        if (t.row->fill.by_doc) {
            return score_dense(query, out);
        }
    }
    const std::size_t m = query.size();
    fill_.resize(m);
    nonzero_.assign(m + 1, 0);
    double fill_score = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
        const double p = query[j].row->fill.value * query[j].idf;
        fill_[j] = p;
        fill_score += p;
        // nonzero_[j] counts the nonzero fills before token j: fills 0, 0.5, 0 give 0, 0, 1, 1.
        // NaN, as from 0 times an infinite idf, counts as nonzero so that catch_up does not skip
        // it.
        nonzero_[j + 1] = nonzero_[j] + !(p == 0.0);
    }
    out.fill_score = fill_score;
    cursor_.assign(m, 0);
    std::size_t remaining = 0;
    for (const auto& t : query) {
        remaining += t.row->doc.size();
    }
    if (remaining == 0 || n_ == 0) {
        out.doc.clear();
        out.score.clear();
        return;
    }
    // room for every posting
    if (out.doc.size() < remaining) {
        // Sized as if no two rows shared a document, which bounds listed and lets the loop write
        // through raw pointers; the end trims it.
        out.doc.resize(remaining);
        out.score.resize(remaining);
    }
    std::uint32_t* doc_out = out.doc.data();
    double* score_out = out.score.data();
    std::size_t listed = 0;
    if (acc_.empty()) {
        acc_.assign(block, 0.0);
        at_.assign(block, 0);
        touched_.assign(block / 64, 0);
        words_.assign(block / 64 / 64, 0);
    }
    const bool fills = nonzero_[m] != 0;
    double* acc = acc_.data();
    std::uint32_t* at = at_.data();
    std::uint64_t* touched = touched_.data();
    std::uint64_t* words = words_.data();
    for (std::size_t start = 0;; start += block) {
        std::size_t next = SIZE_MAX;  // the first document still to visit
        for (std::size_t j = 0; j < m; ++j) {
            const Row& row = *query[j].row;
            if (cursor_[j] < row.doc.size()) {
                next = std::min<std::size_t>(next, row.doc[cursor_[j]]);
            }
        }
        if (next >= n_) {
            break;
        }
        // Jumps over blocks without listed documents; rounding down keeps start a multiple of
        // block.
        start = std::max(start, next / block * block);
        const std::size_t end = std::min(n_, start + block);
        for (std::size_t j = 0; j < m; ++j) {
            const Row& row = *query[j].row;
            const double idf = query[j].idf;
            const std::uint32_t* doc = row.doc.data();
            const WeightReader val = row.weight.reader();
            const std::size_t size = row.doc.size();
            std::size_t e = cursor_[j];
            if (fills) {
                for (; e < size && doc[e] < end; ++e) {
                    const std::size_t i = doc[e] - start;
                    // at[i] is the first token whose share is still missing. With three tokens and
                    // a document listed only by token 1, this adds fill 0 and then the weight, and
                    // at becomes 2; the read-out adds fill 2.
                    acc[i] = catch_up(acc[i], at[i], j) + val[e] * idf;
                    at[i] = static_cast<std::uint32_t>(j + 1);
                    touched[i / 64] |= std::uint64_t{1} << (i % 64);
                    // One bit per touched word lets the read-out skip untouched stretches: offset
                    // 100 sets bit 36 of touched[1] and bit 1 of words[0].
                    words[i / 4096] |= std::uint64_t{1} << (i / 64 % 64);
                }
            } else {
                for (; e < size && doc[e] < end; ++e) {
                    const std::size_t i = doc[e] - start;
                    acc[i] += val[e] * idf;
                    touched[i / 64] |= std::uint64_t{1} << (i % 64);
                    words[i / 4096] |= std::uint64_t{1} << (i / 64 % 64);
                }
            }
            cursor_[j] = e;
        }
        // the touched documents in order; their sums reset for the next block
        for (std::size_t w = 0; w < block / 4096; ++w) {
            // ws &= ws - 1 clears the lowest set bit, so documents come out ascending. block must
            // be a multiple of 4096 for this loop to reach every bit.
            for (std::uint64_t ws = words[w]; ws != 0; ws &= ws - 1) {
                const std::size_t t = w * 64 + lowest_bit(ws);
                for (std::uint64_t bits = touched[t]; bits != 0; bits &= bits - 1) {
                    const std::size_t i = t * 64 + lowest_bit(bits);
                    doc_out[listed] = static_cast<std::uint32_t>(start + i);
                    score_out[listed] = fills ? catch_up(acc[i], at[i], m) : acc[i];
                    ++listed;
                    acc[i] = 0.0;
                    at[i] = 0;
                }
                touched[t] = 0;
            }
            words[w] = 0;
        }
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
    out.fill_score = 0.0;
    // Listing every document leaves none to take fill_score, so its value does not matter here.
    out.doc.resize(n_);
    std::iota(out.doc.begin(), out.doc.end(), std::uint32_t{0});
    out.score.assign(n_, 0.0);
    for (const auto& t : query) {
        const Row& row = *t.row;
        const WeightReader weight = row.weight.reader();
        std::size_t e = 0;
        for (std::size_t i = 0; i < n_; ++i) {
            // e advances only on a match, so this relies on row.doc ascending without duplicates.
            const bool listed = e < row.doc.size() && row.doc[e] == i;
            const double w = listed ? weight[e++] : row.fill.at(i);
            out.score[i] += w * t.idf;
        }
    }
}

}  // namespace tallyrank
