#pragma once

// The compressed partitions a sort records, and the way back through them
// to where an unlisted document started.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "query/compressed_scan.hpp"

namespace tallyrank::compressed {

/// A recorded partition: its range, where its pivot came from, its scans,
/// swaps and cut.
struct Step {
    std::size_t first, last, chosen;
    Scan from_left, from_right;
    std::size_t swaps, cut;
    // the partitions nest: the one whose part holds this range, and the
    // first recorded in each of its own parts (none: no such step)
    std::size_t parent, below, above;
};
inline constexpr std::size_t none = SIZE_MAX;

/// Links each recorded partition to the one it lies in; `open` is working
/// space.
void link_steps(std::vector<Step>& steps, std::vector<std::size_t>& open);

/// Where the element at pos after the first `count` recorded partitions
/// stood before them (the steps linked).
std::size_t trace(const std::vector<Step>& steps, std::size_t pos, std::size_t count);

}  // namespace tallyrank::compressed
