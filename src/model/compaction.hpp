#pragma once

// A model's vocabulary kept from growing without bound: replacing fields
// with other terms (loads, assignments, init) adds terms that nothing holds
// once the old fields are gone.

#include <cstddef>
#include <vector>

#include "store/rows.hpp"
#include "store/terms.hpp"

namespace tallyrank {

class TermCompaction {
public:
    /// Whether a vocabulary of `size` terms has doubled since the last
    /// compaction (and is past a small size).
    bool due(std::size_t size) const { return size >= 2 * compacted_ + 1024; }
    /// Drops the terms that neither `rows` nor any of `maps` holds and
    /// renumbers the rest in the order the rows and then the maps first name
    /// them (where they lie in id order already, nothing moves).
    void run(Vocab& terms, TermMap<Row>& rows, const std::vector<TermMap<double>*>& maps);
    /// Counts `size` terms as compacted (a vocabulary restored as it was).
    void mark(std::size_t size) { compacted_ = size; }

private:
    std::size_t compacted_ = 0;  // vocabulary size after the last compaction
};

}  // namespace tallyrank
