#pragma once

// libstdc++'s std::sort, step for step, stopped past the first n places.

#include <algorithm>
#include <cstddef>
#include <utility>

namespace tallyrank {

namespace introsort {

// GNU libstdc++'s std::sort, step for step, whichever standard library the
// module is built with (libc++ orders ties differently), except that it
// leaves alone the partitions that lie wholly past the first n places.
// Partitioning puts no element after the cut that compares greater than one
// before it, and the final insertion sort only moves an element past greater
// ones, so nothing crosses a cut: the first n places come out as std::sort
// leaves them.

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
It unguarded_partition_scalar(It first, It last, It pivot, Comp& comp) {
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

/// unguarded_partition_scalar with the same swaps, found a block at a time.
/// The i-th element the left scan stops at changes places with the i-th the
/// right scan stops at while it lies left of it, and swaps touch only
/// scanned places: so while the unscanned middle holds two blocks, each
/// side's stops in a block are gathered as offsets, a select per element
/// rather than a branch, and paired in order. The scalar loop goes on from
/// the last pair, the state it would have reached itself.
template <class It, class Comp>
It unguarded_partition(It first, It last, It pivot, Comp& comp) {
    constexpr std::ptrdiff_t block = 64;
    unsigned char left_at[block], right_at[block];
    std::ptrdiff_t n_left = 0, n_right = 0, left_from = 0, right_from = 0;
    It left_base = first, right_base = last;  // stops at left_base + at, right_base - 1 - at
    It scan_left = first, scan_right = last;  // the unscanned middle
    It resume_first = first, resume_last = last;
    while (scan_right - scan_left >= 2 * block) {
        if (n_left == 0) {
            left_base = scan_left;
            left_from = 0;
            for (std::ptrdiff_t j = 0; j < block; ++j) {
                left_at[n_left] = static_cast<unsigned char>(j);
                n_left += !comp(scan_left[j], *pivot);
            }
            scan_left += block;
        }
        if (n_right == 0) {
            right_base = scan_right;
            right_from = 0;
            for (std::ptrdiff_t j = 0; j < block; ++j) {
                right_at[n_right] = static_cast<unsigned char>(j);
                n_right += !comp(*pivot, *(scan_right - 1 - j));
            }
            scan_right -= block;
        }
        const std::ptrdiff_t pairs = std::min(n_left, n_right);
        for (std::ptrdiff_t i = 0; i < pairs; ++i) {
            std::iter_swap(left_base + left_at[left_from + i],
                           right_base - 1 - right_at[right_from + i]);
        }
        if (pairs > 0) {
            resume_first = left_base + left_at[left_from + pairs - 1] + 1;
            resume_last = right_base - 1 - right_at[right_from + pairs - 1];
        }
        n_left -= pairs;
        left_from += pairs;
        n_right -= pairs;
        right_from += pairs;
    }
    return unguarded_partition_scalar(resume_first, resume_last, pivot, comp);
}

template <class It, class Comp>
It unguarded_partition_pivot(It first, It last, Comp& comp) {
    It mid = first + (last - first) / 2;
    move_median_to_first(first, first + 1, mid, last - 1, comp);
    return unguarded_partition(first + 1, last, first, comp);
}

/// libstdc++'s __adjust_heap: moves the hole at `hole` down to a leaf along
/// the greater children, then `value` up from there, no higher than `hole`.
template <class It, class Comp, class T>
void adjust_heap(It first, std::ptrdiff_t hole, std::ptrdiff_t len, T value, Comp& comp) {
    const std::ptrdiff_t top = hole;
    std::ptrdiff_t child = hole;
    while (child < (len - 1) / 2) {
        child = 2 * (child + 1);
        if (comp(first[child], first[child - 1])) {
            --child;
        }
        first[hole] = std::move(first[child]);
        hole = child;
    }
    if ((len & 1) == 0 && child == (len - 2) / 2) {
        child = 2 * (child + 1);
        first[hole] = std::move(first[child - 1]);
        hole = child - 1;
    }
    std::ptrdiff_t parent = (hole - 1) / 2;
    while (hole > top && comp(first[parent], value)) {
        first[hole] = std::move(first[parent]);
        hole = parent;
        parent = (hole - 1) / 2;
    }
    first[hole] = std::move(value);
}

/// std::make_heap then std::sort_heap as libstdc++ does them: introsort's
/// fallback once the depth limit is reached.
template <class It, class Comp>
void heap_sort(It first, It last, Comp& comp) {
    const std::ptrdiff_t len = last - first;
    if (len < 2) {
        return;
    }
    for (std::ptrdiff_t parent = (len - 2) / 2;; --parent) {
        auto value = std::move(first[parent]);
        adjust_heap(first, parent, len, std::move(value), comp);
        if (parent == 0) {
            break;
        }
    }
    while (last - first > 1) {
        --last;
        auto value = std::move(*last);
        *last = std::move(*first);
        adjust_heap(first, 0, last - first, std::move(value), comp);
    }
}

/// Sorts [first, last) as std::sort's loop does as far as it reaches the
/// first places up to `needed`; `sorted_end` becomes the start of the first
/// partition it left alone.
template <class It, class Comp>
void loop(It first, It last, std::ptrdiff_t depth_limit, Comp& comp, It needed, It& sorted_end) {
    while (last - first > threshold) {
        if (depth_limit == 0) {
            heap_sort(first, last, comp);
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
    if (n == 0 || first == last) {
        return;
    }
    It needed = first + static_cast<std::ptrdiff_t>(std::min<std::size_t>(n, last - first));
    It sorted_end = last;
    introsort::loop(first, last, 2 * introsort::log2_floor(last - first), comp, needed, sorted_end);
    introsort::final_insertion_sort(first, sorted_end, comp);
}

}  // namespace tallyrank
