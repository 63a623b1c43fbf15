#pragma once

// Top-n selection in the order that std::sort gives the whole index list.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tallyrank {

namespace introsort {

// GNU libstdc++'s std::sort, step for step, except that it leaves alone the
// partitions that lie wholly past the first n places. Partitioning puts no
// element after the cut that compares greater than one before it, and the
// final insertion sort only moves an element past greater ones, so nothing
// crosses a cut: the first n places come out as std::sort leaves them.

constexpr std::ptrdiff_t threshold = 16;

/// Which of a, b and c (0, 1 or 2) libstdc++'s median of three picks.
template <class T, class Comp>
int median_of_three(const T& a, const T& b, const T& c, Comp& comp) {
    if (comp(a, b)) {
        return comp(b, c) ? 1 : comp(a, c) ? 2 : 0;
    }
    return comp(a, c) ? 0 : comp(b, c) ? 2 : 1;
}

template <class It, class Comp>
void move_median_to_first(It result, It a, It b, It c, Comp& comp) {
    const It pick[3] = {a, b, c};
    std::iter_swap(result, pick[median_of_three(*a, *b, *c, comp)]);
}

template <class It, class Comp>
It unguarded_partition(It first, It last, It pivot, Comp& comp) {
    while (true) {
        while (comp(*first, *pivot)) {
            ++first;
        }
        --last;
        while (comp(*pivot, *last)) {
            --last;
        }
        if (!(first < last)) {
            return first;
        }
        std::iter_swap(first, last);
        ++first;
    }
}

template <class It, class Comp>
It unguarded_partition_pivot(It first, It last, Comp& comp) {
    It mid = first + (last - first) / 2;
    move_median_to_first(first, first + 1, mid, last - 1, comp);
    return unguarded_partition(first + 1, last, first, comp);
}

/// Sorts [first, last) as std::sort's loop does as far as it reaches the
/// first places up to `needed`; `sorted_end` becomes the start of the first
/// partition it left alone.
template <class It, class Comp>
void loop(It first, It last, std::ptrdiff_t depth_limit, Comp& comp, It needed, It& sorted_end) {
    while (last - first > threshold) {
        if (depth_limit == 0) {
            std::make_heap(first, last, comp);
            std::sort_heap(first, last, comp);
            return;
        }
        --depth_limit;
        It cut = unguarded_partition_pivot(first, last, comp);
        if (cut < needed) {
            loop(cut, last, depth_limit, comp, needed, sorted_end);
        } else {
            sorted_end = std::min(sorted_end, cut);
        }
        last = cut;
    }
}

template <class It, class Comp>
void unguarded_linear_insert(It last, Comp& comp) {
    auto value = std::move(*last);
    It next = last;
    --next;
    while (comp(value, *next)) {
        *last = std::move(*next);
        last = next;
        --next;
    }
    *last = std::move(value);
}

template <class It, class Comp>
void insertion_sort(It first, It last, Comp& comp) {
    if (first == last) {
        return;
    }
    for (It i = first + 1; i != last; ++i) {
        if (comp(*i, *first)) {
            auto value = std::move(*i);
            std::move_backward(first, i, i + 1);
            *first = std::move(value);
        } else {
            unguarded_linear_insert(i, comp);
        }
    }
}

template <class It, class Comp>
void final_insertion_sort(It first, It last, Comp& comp) {
    if (last - first > threshold) {
        insertion_sort(first, first + threshold, comp);
        for (It i = first + threshold; i != last; ++i) {
            unguarded_linear_insert(i, comp);
        }
    } else {
        insertion_sort(first, last, comp);
    }
}

inline std::ptrdiff_t log2_floor(std::ptrdiff_t n) {
    std::ptrdiff_t k = 0;
    while (n > 1) {
        n >>= 1;
        ++k;
    }
    return k;
}

}  // namespace introsort

/// Puts into [first, first + n) what std::sort(first, last, comp) puts there;
/// the rest of the range is left in some order.
template <class It, class Comp>
void sort_first_n(It first, It last, std::size_t n, Comp comp) {
#if defined(__GLIBCXX__)
    if (n == 0 || first == last) {
        return;
    }
    It needed = first + static_cast<std::ptrdiff_t>(std::min<std::size_t>(n, last - first));
    It sorted_end = last;
    introsort::loop(first, last, 2 * introsort::log2_floor(last - first), comp, needed, sorted_end);
    introsort::final_insertion_sort(first, sorted_end, comp);
#else
    (void)n;
    std::sort(first, last, comp);  // another library's sort: nothing to reproduce
#endif
}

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

/// The first n places when they need no tie broken: the `listed` documents
/// carry their own scores, the other N - listed all score `fill_score`. If the n
/// best listed documents score strictly decreasing and strictly above every
/// other number, every sort agrees on them; otherwise returns false and the
/// caller sorts densely. `best` is working space.
inline bool top_n_without_ties(const std::vector<std::uint32_t>& doc,
                               const std::vector<double>& score, std::size_t n_docs,
                               double fill_score, std::size_t n,
                               std::vector<std::pair<double, std::uint32_t>>& best,
                               std::vector<std::uint32_t>& out) {
    out.clear();
    if (n == 0) {
        return true;
    }
    best.clear();
    for (std::size_t e = 0; e < doc.size(); ++e) {
        if (!std::isnan(score[e])) {
            best.emplace_back(score[e], doc[e]);
        }
    }
    if (best.size() < n) {
        return false;
    }
    const std::size_t k = std::min(best.size(), n + 1);
    std::partial_sort(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(k), best.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = 1; i < n; ++i) {
        if (!(best[i - 1].first > best[i].first)) {
            return false;
        }
    }
    const double last = best[n - 1].first;
    if (k > n && !(last > best[n].first)) {
        return false;
    }
    if (n_docs > doc.size() && !std::isnan(fill_score) && !(last > fill_score)) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(best[i].second);
    }
    return true;
}

/// The first n places of std::sort's order when the `listed` documents all
/// score above `fill_score` and the other N - listed documents all score
/// `fill_score` (n <= listed). Those others are interchangeable: whichever of
/// them stands where changes no comparison. So the sort is followed on a
/// compressed array, the listed documents at their positions and the rest
/// implicit, for as long as its pivots are unlisted documents: such a
/// partition only gathers the listed documents into the left part, and costs
/// the number of listed documents instead of the range. From the first pivot
/// above the fill score on, the (by then short) range is sorted densely.
/// `work` is working space.
struct SparseWork {
    std::vector<std::pair<std::size_t, std::uint32_t>> at, next, moved;  // (position, item)
    std::vector<double> item_score;
    std::vector<std::uint32_t> items, by_doc;
};

inline bool all_above(const std::vector<double>& score, double fill_score) {
    return std::all_of(score.begin(), score.end(),
                       [fill_score](double s) { return s > fill_score; });
}

namespace compressed {

using Positions =
    std::vector<std::pair<std::size_t, std::uint32_t>>;  // (position, item), ascending

/// One partition of [0, last) around a pivot that is an unlisted document,
/// on the compressed array `at`: returns the cut, and leaves in `at` the
/// listed items at their new positions.
///
/// The left scan stops at every unlisted document, the right scan at every
/// document, so the i-th swap moves the element at last - i to the i-th
/// unlisted position l_i from the left; swaps go on while l_i < last - i.
/// With key_j = q_j - (j + 1) for the j-th listed position q_j,
/// l_i = i + #{j : key_j < i}.
inline std::size_t partition_around_unlisted(Positions& at, std::size_t last, SparseWork& w) {
    auto keys_below = [&](std::size_t i, std::size_t& j) {
        while (j < at.size() && at[j].first - (j + 1) < i) {
            ++j;
        }
        return j;
    };
    std::size_t j = 0, k = 0;  // k: the number of swaps
    for (std::size_t i = 1;;) {
        const std::size_t h = keys_below(i, j);
        if (last < h + 1 + 2 * i) {  // 2i + h >= last: no swap i
            break;
        }
        const std::size_t cap = (last - h - 1) / 2;  // largest i with 2i + h < last
        const std::size_t next_break = j < at.size() ? at[j].first - j : SIZE_MAX;
        if (cap < next_break) {
            k = cap;
            break;
        }
        k = next_break - 1;
        i = next_break;
    }
    std::size_t jj = 0;
    const std::size_t cut = std::min(k + 1 + keys_below(k + 1, jj), last - k);
    // listed documents in the last k places move to l_i, the others stay
    w.next.clear();
    w.moved.clear();
    std::size_t h = 0;
    for (auto it = at.rbegin(); it != at.rend() && it->first >= last - k; ++it) {
        const std::size_t i = last - it->first;
        w.moved.emplace_back(i + keys_below(i, h), it->second);
    }
    auto stay_end =
        std::lower_bound(at.begin(), at.end(), std::make_pair(last - k, std::uint32_t{0}));
    std::merge(at.begin(), stay_end, w.moved.begin(), w.moved.end(), std::back_inserter(w.next));
    at.swap(w.next);
    return cut;
}

}  // namespace compressed

inline void top_n_above_fill(const std::vector<std::uint32_t>& doc,
                             const std::vector<double>& score, std::size_t n_docs,
                             double fill_score, std::size_t n, SparseWork& w,
                             std::vector<std::uint32_t>& out, std::vector<double>& out_score) {
    const std::size_t listed = doc.size();
    const auto unlisted = static_cast<std::uint32_t>(listed);  // the item of every other document
    // items: the listed documents in document order, then one for every other
    w.at.clear();
    for (std::uint32_t e = 0; e < listed; ++e) {
        w.at.emplace_back(doc[e], e);
    }
    std::sort(w.at.begin(), w.at.end());
    std::vector<std::uint32_t>& by_doc = w.by_doc;
    by_doc.resize(listed);
    w.item_score.resize(listed + 1);
    for (std::uint32_t j = 0; j < listed; ++j) {
        by_doc[j] = w.at[j].second;
        w.item_score[j] = score[by_doc[j]];
        w.at[j].second = j;
    }
    w.item_score[listed] = fill_score;
    auto comp = [&](std::uint32_t a, std::uint32_t b) { return w.item_score[a] > w.item_score[b]; };
    auto item_at = [&](std::size_t p) {
        auto it = std::lower_bound(w.at.begin(), w.at.end(), std::make_pair(p, std::uint32_t{0}));
        return it != w.at.end() && it->first == p ? it->second : unlisted;
    };

    std::size_t last = n_docs;
    std::ptrdiff_t depth_limit = 2 * introsort::log2_floor(static_cast<std::ptrdiff_t>(n_docs));
    bool dense = false;
    while (last > static_cast<std::size_t>(introsort::threshold)) {
        if (depth_limit == 0) {
            dense = true;
            break;
        }
        // median of three into position 0, as move_median_to_first
        const std::size_t p[3] = {1, last / 2, last - 1};
        const std::size_t chosen =
            p[introsort::median_of_three(item_at(p[0]), item_at(p[1]), item_at(p[2]), comp)];
        if (item_at(chosen) != unlisted) {
            dense = true;  // a pivot above the fill score
            break;
        }
        if (!w.at.empty() && w.at.front().first == 0) {  // a listed document leaves position 0
            const std::uint32_t item = w.at.front().second;
            auto to = std::lower_bound(w.at.begin(), w.at.end(),
                                       std::make_pair(chosen, std::uint32_t{0}));
            std::rotate(w.at.begin(), w.at.begin() + 1, to);
            *(to - 1) = {chosen, item};
        }
        --depth_limit;
        const std::size_t cut = compressed::partition_around_unlisted(w.at, last, w);
        if (cut < n) {  // the left part holds every listed document, so at least n
            throw std::logic_error("top-n selection lost a listed document");
        }
        last = cut;  // everything from the cut on is an unlisted document
    }

    // the rest of the range, densely
    w.items.assign(last, unlisted);
    for (const auto& [position, item] : w.at) {
        w.items[position] = item;
    }
    auto first = w.items.begin();
    auto sorted_end = w.items.end();
    if (dense) {
        introsort::loop(first, w.items.end(), depth_limit, comp,
                        first + static_cast<std::ptrdiff_t>(std::min(n, last)), sorted_end);
    }
    introsort::final_insertion_sort(first, sorted_end, comp);
    out.clear();
    out_score.clear();
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(doc[by_doc[w.items[i]]]);
        out_score.push_back(w.item_score[w.items[i]]);
    }
}

}  // namespace tallyrank
