#pragma once

// std::sort's first n places over documents of which only the listed ones

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "query/listed.hpp"

namespace tallyrank {

/// std::sort's first n places, followed on a compressed array.
///
/// The array is 0..N-1 in document order without the NaN documents; a
/// listed document is an item at its position, every other document scores
/// the fill and is left implicit. Those others are interchangeable: which
/// of them stands where changes no comparison. The sort runs range by range
/// as introsort::loop does; a range keeps the positions of its items only,
/// so partitioning it costs the number of its items rather than its size, up
/// to a range that is all items (the left part of any partition around an
/// item above the fill is), which is sorted densely. In a partition every
/// scan stops at each element on one side of the pivot: the i-th stop from
/// the left changes places with the i-th stop from the right while it lies
/// left of it; with the unlisted documents all stops of a scan or none, the
/// i-th stop follows from the items alone.
///
/// A document that is not listed has no identity in the compressed array;
/// when the first n places may hold one, every compressed partition is
/// recorded and its position traced back through them to where it started.
class CompressedSort {
public:
    CompressedSort();
    ~CompressedSort();
    // it holds working space only: a copy starts with none
    CompressedSort(const CompressedSort&);
    CompressedSort& operator=(const CompressedSort&);

    /// The first n places of std::sort's order (NaN documents last, in
    /// document order), their document numbers and scores.
    void run(const Listed& in, std::size_t n, std::vector<std::uint32_t>& out,
             std::vector<double>& out_score);

private:
    class Sort;
    std::unique_ptr<Sort> sort_;
};

}  // namespace tallyrank
