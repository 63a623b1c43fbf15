/*
 * Picks a run of the newest segments that are not much larger than the very newest, and merges
 * such runs at the tail until the policy finds none.
 */
#include "store/merge_policy.hpp"

#include <algorithm>

#include "store/merge.hpp"

namespace tallyrank {

std::size_t MergePolicy::run(const std::vector<std::uint64_t>& docs) const {
    if (docs.size() < min_segments) {
        return 0;
    }
    // With ratio 8, sizes 1000, 30, 5 give a limit of 40: 5 and 30 join the run and 1000 ends it.
    const std::uint64_t limit = ratio * std::max<std::uint64_t>(docs.back(), 1);
    std::size_t run = 0;
    while (run < docs.size() && docs[docs.size() - 1 - run] <= limit) {
        ++run;
    }
    return run < std::max<std::size_t>(min_run, 2) ? 0 : run;  // one alone is no merge
}

std::vector<std::shared_ptr<const Segment>> apply_merges(
    const MergePolicy& policy, std::vector<std::shared_ptr<const Segment>> segments) {
    std::vector<std::uint64_t> docs;
    // Each merge puts one segment in place of at least two, so the loop ends.
    for (;;) {
        docs.clear();
        for (const auto& s : segments) {
            docs.push_back(s->docs());
        }
        const std::size_t run = policy.run(docs);
        if (run == 0) {
            return segments;
        }
        const std::vector<std::shared_ptr<const Segment>> parts(
            segments.end() - static_cast<std::ptrdiff_t>(run), segments.end());
        segments.resize(segments.size() - run);
        segments.push_back(merge_segments(parts));
    }
}

}  // namespace tallyrank
