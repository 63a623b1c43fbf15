#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

namespace tallyrank {

/// The first n document numbers in the order that std::sort gives the list
/// 0..N-1 under "score of a greater than score of b". NaN scores would break
/// that ordering, so they are taken out first and put last, in document order.
inline std::vector<std::uint32_t> top_n(const std::vector<double>& score, std::size_t n) {
    std::vector<std::uint32_t> order(score.size());
    std::iota(order.begin(), order.end(), std::uint32_t{0});
    auto numbers = std::stable_partition(order.begin(), order.end(),
                                         [&](std::uint32_t i) { return !std::isnan(score[i]); });
    std::sort(order.begin(), numbers,
              [&](std::uint32_t a, std::uint32_t b) { return score[a] > score[b]; });
    order.resize(n);
    return order;
}

}  // namespace tallyrank
