#pragma once

// A model's values and rows per term: df, idf and tf, each derived from the
// documents or held as an overlay over the model's vocabulary (entries
// assigned by the caller, read from a model file, or written for terms the
// documents lack). The vocabulary is kept from growing without bound.

#include <vector>

#include "model/compaction.hpp"
#include "model/term_field.hpp"
#include "model/tf_field.hpp"
#include "store/terms.hpp"

namespace tallyrank {

class TermFields {
public:
    Vocab terms;  // the terms of the maps that df, idf, tf and the models' own fields hold
    TermField df;
    TermField idf;
    TfField tf;

    /// Counts the vocabulary as it stands as compacted (restored as it was).
    void mark_compacted() { compaction_.mark(terms.size()); }

protected:
    /// Drops the terms that no row, no map of `own` (a class's own fields)
    /// and none of df's and idf's holds, once the vocabulary has doubled
    /// since it was last compacted.
    void compact_terms_with(const std::vector<TermField*>& own);

private:
    TermCompaction compaction_;
};

}  // namespace tallyrank
