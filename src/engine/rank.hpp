#pragma once

// Choosing how to select a query's top n: three paths, from cheapest.
//  1. tie-free: the n best listed documents score strictly decreasing and
//     above everything else, so every sort agrees on them;
//  2. compressed introsort: ties decide, but the listed documents are few
//     and all above the fill score, so std::sort is followed on the listed
//     documents alone while its pivots are unlisted documents;
//  3. dense: std::sort over all N scores, as far as the first n places.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/score.hpp"

namespace tallyrank {

/// The compressed path pays off while the listed documents are under about
/// 1/24 (4 %) of N: following the sort on them costs their number times the
/// levels it takes to gather them, against N for a dense pass.
constexpr std::size_t compressed_path_max_share = 24;

/// The best n documents of each query, as numbers, and their scores if asked
/// (std::out_of_range when n exceeds N). `what` names the request in a
/// refusal for want of memory.
std::vector<std::vector<std::uint32_t>> rank(const std::vector<std::vector<QueryTerm>>& queries,
                                             std::size_t n_docs, std::size_t n,
                                             std::vector<std::vector<double>>* scores,
                                             const char* what);

}  // namespace tallyrank
