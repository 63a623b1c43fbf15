#pragma once

// One scan of a compressed partition: where it stops, counted from the
// items alone.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tallyrank::compressed {

/// A listed document at its position in the compressed array.
struct Item {
    std::uint32_t pos;
    std::uint32_t id;  // its index in the listed arrays
};

enum Side : unsigned char { greater, equal, less };  // of an element against the pivot

inline Side side(double v, double pivot) { return v > pivot ? greater : pivot > v ? less : equal; }

/// The stops of one scan over [first + 1, last): from the left it stops
/// at elements not greater than the pivot, from the right at elements not
/// less. Unlisted documents are all stops or none; `d` holds, if they
/// are, for each item the scan skips the number of stops before it
/// (ascending), else the distance of each stop from the scan's start.
struct Scan {
    bool implicit = false;
    std::vector<std::size_t> d;
    std::size_t count = 0;  // stops in [first + 1, last)
    std::size_t cursor_ = 0, cursor_i_ = 0;
    std::size_t passed_ = 0, listed_stops_ = 0;  // items met so far

    void start() {
        d.clear();
        rewind();
        passed_ = listed_stops_ = 0;
    }
    /// The next item the scan meets, at distance `dist` from its start.
    void meet(std::size_t dist, bool stop) {
        if (implicit != stop) {
            d.push_back(implicit ? dist - passed_ : dist);
        }
        passed_ += !stop;
        listed_stops_ += stop;
    }
    /// Once every item is met, over `span` elements.
    void finish(std::size_t span) { count = implicit ? span - passed_ : listed_stops_; }

    /// Distance from the start of the i-th stop (1-based, i <= count).
    std::size_t at(std::size_t i) const {
        if (!implicit) {
            return d[i - 1];
        }
        return i - 1 +
               static_cast<std::size_t>(std::lower_bound(d.begin(), d.end(), i) - d.begin());
    }
    /// The same for i not below the last i asked.
    std::size_t next_at(std::size_t i) {
        if (!implicit) {
            return d[i - 1];
        }
        while (cursor_ < d.size() && d[cursor_] < i) {
            ++cursor_;
        }
        return i - 1 + cursor_;
    }
    void rewind() { cursor_ = 0; }

    /// The rank (1-based) among the stops of the element at distance x
    /// from the start, 0 if the scan passes it.
    std::size_t rank(std::size_t x) const {
        if (!implicit) {
            auto at = std::lower_bound(d.begin(), d.end(), x);
            return at != d.end() && *at == x ? static_cast<std::size_t>(at - d.begin()) + 1 : 0;
        }
        // skipper j stands at distance d[j] + j
        std::size_t lo = 0, hi = d.size();
        while (lo < hi) {
            const std::size_t j = lo + (hi - lo) / 2;
            if (d[j] + j < x) {
                lo = j + 1;
            } else {
                hi = j;
            }
        }
        if (lo < d.size() && d[lo] + lo == x) {
            return 0;
        }
        return x - lo + 1;
    }
};

/// The two scans of a partition of [first, last) around `pivot` over the
/// items [begin, end) (the one at first is the pivot), where an item scores
/// score[id] and every other document `fill`.
void scans(std::size_t first, std::size_t last, double pivot, const double* score, double fill,
           const Item* begin, const Item* end, Scan& from_left, Scan& from_right);

/// The number of swaps: the greatest i with l_i < r_i.
std::size_t swaps(std::size_t first, std::size_t last, const Scan& from_left,
                  const Scan& from_right);

}  // namespace tallyrank::compressed
