#pragma once

// Building weight rows. A model's weight for a term in a document depends on
// the occurrence indicator and, at most, on the document's length, so rows
// are written from the postings and one value per length class; the fill is
// what a document gets for a term it lacks.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "store/corpus.hpp"
#include "store/rows.hpp"
#include "store/terms.hpp"

namespace tallyrank {

/// Documents grouped by length: weights depend on a document only through it.
struct LengthClasses {
    std::vector<std::uint32_t> of_doc;
    std::vector<std::size_t> first_doc;  // one document of each class
};

/// The length classes of the first `n` entries of `dl`.
LengthClasses length_classes(const Array<std::uint32_t>& dl, std::size_t n);

/// Length normalisation of a document: (1 - b) + b dl / avgdl.
inline double length_norm(double b, std::uint32_t length, double avgdl) {
    return b * static_cast<double>(length) / avgdl + (1 - b);
}

/// `weight(i)` for one document of each length class.
template <class Weight>
std::vector<double> per_class(const LengthClasses& lengths, Weight weight) {
    std::vector<double> out;
    out.reserve(lengths.first_doc.size());
    for (std::size_t doc : lengths.first_doc) {
        out.push_back(weight(doc));
    }
    return out;
}

/// The fill of a rule given per length class: one value if all agree, else
/// one per document.
Fill fill_of(const LengthClasses& lengths, const std::vector<double>& by_class);

/// Whether a row adds nothing to any score: it lists no document and its
/// fill is zero.
bool adds_nothing(const Row& row);

/// Rows of `n` entries for the terms `keys` (of `vocab`), in their order,
/// each listing the documents below `n` of `freq` that hold it, ascending;
/// weights and fills unset. The lists view one array shared by all the rows.
TermMap<Row> listed_rows(const Corpus& freq, std::size_t n, const Vocab& vocab,
                         const std::vector<TermId>& keys);

/// Sets the row's fill and its listed weights: `present(i)` for each listed
/// document i, coded into `pool` when there is one. `scratch` holds the
/// weights while they are coded.
template <class Present>
void set_weights(Row& row, Present present, const Fill& fill, std::vector<double>& scratch,
                 BytePool* pool = nullptr) {
    row.fill = fill;
    const Array<std::uint32_t>& doc = row.doc;  // read only: a view stays one
    scratch.resize(doc.size());
    for (std::size_t j = 0; j < doc.size(); ++j) {
        scratch[j] = present(doc[j]);
    }
    row.weight = ListedWeights::encode(scratch.data(), scratch.size(), pool);
}

}  // namespace tallyrank
