/*
 * Finds the stops of a partition's two scans from the listed items alone, then counts the swaps by
 * binary search over the Scans that were filled.
 */
#include "query/compressed_scan.hpp"

namespace tallyrank::compressed {

void scans(std::size_t first, std::size_t last, double pivot, const double* score, double fill,
           const Item* begin, const Item* end, Scan& from_left, Scan& from_right) {
    const Side unlisted = side(fill, pivot);
    // A fill equal to the pivot makes unlisted documents stops of both scans.
    from_left.implicit = unlisted != greater;
    from_right.implicit = unlisted != less;
    from_left.start();
    from_right.start();
    for (const Item* it = begin; it != end; ++it) {
        if (it->pos <= first) {
            continue;  // the pivot
        }
        from_left.meet(it->pos - (first + 1), side(score[it->id], pivot) != greater);
    }
    from_left.finish(last - first - 1);
    for (const Item* it = end; it != begin; --it) {
        if (it[-1].pos <= first) {
            break;
        }
        from_right.meet(last - 1 - it[-1].pos, side(score[it[-1].id], pivot) != less);
    }
    from_right.finish(last - first - 1);
}

std::size_t swaps(std::size_t first, std::size_t last, const Scan& from_left,
                  const Scan& from_right) {
    std::size_t lo = 0, hi = std::min(from_left.count, from_right.count);
    while (lo < hi) {
        // Left stops rise and right stops fall with i, so the test flips once; rounding up keeps i
        // at least 1 and the loop moving. With first 0, last 5 and all stops, 2 < 3 holds, 3 < 2
        // fails: 2 swaps.
        const std::size_t i = lo + (hi - lo + 1) / 2;
        if (first + 1 + from_left.at(i) < last - 1 - from_right.at(i)) {
            lo = i;
        } else {
            hi = i - 1;
        }
    }
    return lo;
}

}  // namespace tallyrank::compressed
