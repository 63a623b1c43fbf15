#pragma once

// tf: one weight per document for every term, held as rows (a fill and the
// documents listed apart with their weights), or derived from the documents:
// a model built from them weighs a term in a document by the document's
// length alone (BM25T: and the term's own k), so a derived row is its
// postings and a table of weights by length class. Rows that cannot be
// derived (assigned by the caller, read from a model file, written for terms
// the documents lack) are held as rows beside the derived ones.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "model/term_field.hpp"
#include "query/score.hpp"
#include "store/corpus.hpp"
#include "store/rows.hpp"
#include "store/terms.hpp"

namespace tallyrank {

/// How derived rows weigh a term in a document, per segment of their
/// documents and per length class of the segment.
struct RowRule {
    enum class Kind : std::uint8_t {
        by_length = 1,  // present[s][c] and absent[s][c] for every term
        by_term_k = 2,  // weight(x, k of the term, norm[s][c]), x 1 or 0 (BM25T)
        by_count = 3,   // count.weight(the term's count, norm[s][c], params), 0 where absent
    };
    using Weight = double (*)(double x, double k, double norm);

    Kind kind = Kind::by_length;
    std::vector<std::vector<double>> present, absent;  // by_length
    std::vector<std::vector<double>> norm;             // by_term_k, by_count
    TermField term_k;                                  // by_term_k: a column over the terms
    Weight weight = nullptr;                           // by_term_k
    CountRule count;                                   // by_count: the class's
    std::vector<double> params;                        // by_count: the model's, as set_tf took them
};

class TfField {
public:
    /// Rows for every term of `corpus` by `rule`; no rows of its own.
    static TfField derived_from(const Corpus& corpus, std::shared_ptr<const RowRule> rule);

    bool derived() const { return rule_ != nullptr; }
    const Corpus& corpus() const { return corpus_; }
    const RowRule* rule() const { return rule_.get(); }
    /// The rows held as rows: all of them, or beside the derived ones, the
    /// rows of terms the documents lack.
    const TermMap<Row>& rows() const { return rows_; }
    TermMap<Row>& rows() { return rows_; }

    std::size_t size() const { return derived_terms_ + rows_.size(); }

    /// The row of a term: an explicit one, or a derived one resolved into
    /// `out`; false where tf has none.
    bool find(const Vocab& terms, std::string_view term, const Row*& row, DerivedTerm& out) const;
    /// The derived row of the term with these entries, one per segment
    /// (null where the segment lacks it).
    void derive(const std::vector<const LexiconEntry*>& held, DerivedTerm& out) const;

    /// f(term, row) for every row, in the field's order (derived rows first,
    /// in byte order of the terms); a derived row is built for the call.
    void each(const Vocab& terms, const std::function<void(std::string_view, const Row&)>& f) const;

    /// The rows as a map (derived rows built and their terms interned into
    /// `terms`), for a change.
    TermMap<Row>& edit(Vocab& terms);

    void clear() { *this = TfField(); }

private:
    Corpus corpus_;
    std::shared_ptr<const RowRule> rule_;
    std::size_t derived_terms_ = 0;
    TermMap<Row> rows_;
};

/// A document's weight in a derived row: its class's, decoded from the
/// postings (for tests and reads; the scorer decodes its own).
Row derived_row(const DerivedTerm& t);

}  // namespace tallyrank
