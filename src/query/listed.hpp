#pragma once

// A query's scores as selection reads them, and the first n places where no
// tie needs breaking.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include "query/introsort.hpp"

namespace tallyrank {

/// The first n document numbers for dense scores: std::sort's order of
/// 0..N-1 under "score of a greater than score of b". With NaN scores that
/// is no ordering, so NaN documents are taken out first and put last, in
/// document order. `order` is working space.
inline void top_n_dense(const std::vector<double>& score, std::size_t n,
                        std::vector<std::uint32_t>& order, std::vector<std::uint32_t>& out) {
    order.resize(score.size());
    std::iota(order.begin(), order.end(), std::uint32_t{0});
    auto numbers = order.end();
    if (std::any_of(score.begin(), score.end(), [](double s) { return std::isnan(s); })) {
        numbers = std::stable_partition(order.begin(), order.end(),
                                        [&](std::uint32_t i) { return !std::isnan(score[i]); });
    }
    sort_first_n(order.begin(), numbers, n,
                 [&](std::uint32_t a, std::uint32_t b) { return score[a] > score[b]; });
    out.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n));
}

/// A query's scores as selection reads them: the `listed` documents
/// doc[0] < doc[1] < ... with their own scores, and `fill` for every other of
/// the `n_docs` documents.
struct Listed {
    const std::uint32_t* doc;
    const double* score;
    std::size_t listed;
    std::size_t n_docs;
    double fill;
};

/// The first n places when they need no tie broken: if the n best listed
/// documents score strictly decreasing and strictly above every other
/// number, every sort agrees on them; otherwise returns false. `best` is
/// working space.
inline bool top_n_without_ties(const Listed& in, std::size_t n,
                               std::vector<std::pair<double, std::uint32_t>>& best,
                               std::vector<std::uint32_t>& out, std::vector<double>& out_score) {
    out.clear();
    out_score.clear();
    if (n == 0) {
        return true;
    }
    best.clear();
    const std::size_t keep = n + 1;  // the n + 1 greatest, by value
    if (keep <= 64) {
        // descending; a score that only ties the smallest kept one changes no value
        for (std::size_t e = 0; e < in.listed; ++e) {
            const double s = in.score[e];
            if (best.size() == keep && !(s > best.back().first)) {
                continue;  // also NaN
            }
            if (std::isnan(s)) {
                continue;
            }
            if (best.size() == keep) {
                best.pop_back();
            }
            auto at = best.end();
            while (at != best.begin() && (at - 1)->first < s) {
                --at;
            }
            best.insert(at, {s, static_cast<std::uint32_t>(e)});
        }
    } else {
        for (std::size_t e = 0; e < in.listed; ++e) {
            if (!std::isnan(in.score[e])) {
                best.emplace_back(in.score[e], static_cast<std::uint32_t>(e));
            }
        }
        const std::size_t k = std::min(best.size(), keep);
        std::partial_sort(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(k), best.end(),
                          [](const auto& a, const auto& b) { return a.first > b.first; });
        best.resize(k);
    }
    if (best.size() < n) {
        return false;
    }
    for (std::size_t i = 1; i < n; ++i) {
        if (!(best[i - 1].first > best[i].first)) {
            return false;
        }
    }
    const double last = best[n - 1].first;
    if (best.size() > n && !(last > best[n].first)) {
        return false;
    }
    if (in.n_docs > in.listed && !std::isnan(in.fill) && !(last > in.fill)) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(in.doc[best[i].second]);
        out_score.push_back(best[i].first);
    }
    return true;
}

}  // namespace tallyrank
