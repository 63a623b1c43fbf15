#pragma once

// The first of an ascending run of numbers at least d, found from the front
// in steps that double and then by halving: cheap when it lies near, as it
// does for a cursor moving forward to each next target.

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace tallyrank {

inline const std::uint32_t* gallop(const std::uint32_t* from, const std::uint32_t* end,
                                   std::uint32_t d) {
    if (from == end || *from >= d) {
        return from;
    }
    // *lo < d throughout
    const std::uint32_t* lo = from;
    std::size_t step = 1;
    while (static_cast<std::size_t>(end - lo) > step && lo[step] < d) {
        lo += step;
        step *= 2;
    }
    const std::uint32_t* hi =
        static_cast<std::size_t>(end - lo) > step ? lo + step + 1 : end;  // lo[step] >= d, or end
    return std::lower_bound(lo + 1, hi, d);
}

}  // namespace tallyrank
