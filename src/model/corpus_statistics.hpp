#pragma once

// What the weights read of a model's documents beyond their terms: how many
// there are, their mean length and each one's length.

#include <cstddef>
#include <cstdint>

#include "store/array.hpp"
#include "store/corpus.hpp"

namespace tallyrank {

struct CorpusStatistics {
    std::size_t doc_n = 0;
    double avgdl = 0.0;
    Array<std::uint32_t> dl;  // the documents' lengths: a view of freq's, or its own

    /// Of every document of `corpus`; dl views the lengths of a single
    /// segment in place.
    static CorpusStatistics of(const Corpus& corpus);
};

}  // namespace tallyrank
