#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/array.hpp"
#include "engine/terms.hpp"

namespace tallyrank {

/// `freq`: for every document its distinct terms and how often each occurs.
struct Occurrences {
    Array<std::size_t> start{0};  // document i is [start[i], start[i + 1])
    Array<TermId> term;
    Array<std::uint32_t> count;

    std::size_t docs() const { return start.size() - 1; }
    void clear() {
        start.assign(1, 0);
        term.clear();
        count.clear();
    }
};

}  // namespace tallyrank
