#pragma once

// Which segments become one as documents are added: segments kept few, and
// an addition costing about its own size.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "store/segment.hpp"

namespace tallyrank {

/// Among `min_segments` or more, the newest ones that are each at most
/// `ratio` times the size of the newest (a segment without documents counts
/// as one) become one, once there are `min_run` of them. A small addition
/// merges only with others of about its size (the first segment stays as it
/// is for a long time).
struct MergePolicy {
    std::uint64_t ratio = 8;
    std::size_t min_segments = 3;
    std::size_t min_run = 2;

    /// How many of the newest segments, whose documents `docs` holds oldest
    /// first, to merge now: 0 for none.
    std::size_t run(const std::vector<std::uint64_t>& docs) const;
};

/// The segments after the policy's merges, repeated until it asks for none.
std::vector<std::shared_ptr<const Segment>> apply_merges(
    const MergePolicy& policy, std::vector<std::shared_ptr<const Segment>> segments);

}  // namespace tallyrank
