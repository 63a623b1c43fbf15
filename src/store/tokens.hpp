#pragma once

#include <cstddef>
#include <vector>

#include "store/terms.hpp"

namespace tallyrank {

/// A corpus or a query batch as the binding converts it: the distinct tokens
/// interned once, every list a run of token ids.
struct TokenLists {
    Vocab vocab;
    std::vector<TermId> ids;           // tokens of all lists, back to back
    std::vector<std::size_t> ends{0};  // list i is ids[ends[i], ends[i + 1])
    // a query's weight of each token, beside ids; empty: every token weighs 1.0
    std::vector<double> weights;

    std::size_t size() const { return ends.size() - 1; }
    std::size_t length(std::size_t i) const { return ends[i + 1] - ends[i]; }
    const TermId* begin(std::size_t i) const { return ids.data() + ends[i]; }
    const TermId* end(std::size_t i) const { return ids.data() + ends[i + 1]; }
    double weight(std::size_t at) const { return weights.empty() ? 1.0 : weights[at]; }
};

}  // namespace tallyrank
