#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "store/array.hpp"
#include "store/terms.hpp"

namespace tallyrank {

/// `freq`: for every document its distinct terms and how often each occurs.
/// A count below `escape` is kept in a byte; a larger one is the byte
/// `escape` and an entry of `big_entry` / `big_count`.
struct Occurrences {
    static constexpr std::uint8_t escape = 255;

    Array<std::size_t> start{0};  // document i is [start[i], start[i + 1])
    Array<TermId> term;
    Array<std::uint8_t> count;
    Array<std::uint64_t> big_entry;  // ascending
    Array<std::uint32_t> big_count;

    std::size_t docs() const { return start.size() - 1; }
    std::size_t entries() const { return term.size(); }

    std::uint32_t count_at(std::size_t e) const {
        if (count[e] != escape) {
            return count[e];
        }
        const auto at = std::lower_bound(big_entry.begin(), big_entry.end(), e);
        return big_count[static_cast<std::size_t>(at - big_entry.begin())];
    }

    /// Appends the count of the entry after the last one.
    void push_count(std::uint32_t c) {
        if (c < escape) {
            count.push_back(static_cast<std::uint8_t>(c));
        } else {
            big_entry.push_back(count.size());
            big_count.push_back(c);
            count.push_back(escape);
        }
    }

    void clear() {
        start.assign(1, 0);
        term.clear();
        count.clear();
        big_entry.clear();
        big_count.clear();
    }
};

}  // namespace tallyrank
