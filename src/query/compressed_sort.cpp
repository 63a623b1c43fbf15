// The compressed sort: its loop over ranges and the partitions of a range.

#include "query/compressed_sort.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "query/compressed_scan.hpp"
#include "query/compressed_trace.hpp"
#include "query/introsort.hpp"
#include "util/uninitialized.hpp"

namespace tallyrank {

using compressed::greater;
using compressed::Item;
using compressed::less;
using compressed::Scan;
using compressed::side;
using compressed::Step;

namespace {
// working space, each element written before it is read
using Items = std::vector<Item, Uninitialized<Item>>;
}  // namespace

class CompressedSort::Sort {
public:
    void run(const Listed& in, std::size_t n, std::vector<std::uint32_t>& out,
             std::vector<double>& out_score);

private:
    /// An element of a range sorted densely: an item, or the unlisted
    /// document that stood at `position` after `steps` recorded partitions.
    struct Elem {
        double score;
        std::uint64_t id;
    };
    using Elems = std::vector<Elem, Uninitialized<Elem>>;
    static std::uint64_t word(const Item& it) {
        return it.pos | static_cast<std::uint64_t>(it.id) << 32;
    }
    static void set_word(Item& it, std::uint64_t w) {
        it.pos = static_cast<std::uint32_t>(w);
        it.id = static_cast<std::uint32_t>(w >> 32);
    }
    static constexpr std::uint64_t unlisted_tag = std::uint64_t{1} << 63;

    double value(const Items& items, std::size_t pos) const;
    static std::size_t find(const Items& items, std::size_t pos);

    void loop(std::size_t first, std::size_t last, std::ptrdiff_t depth_limit, std::size_t level,
              bool items_above);
    std::size_t fold(std::size_t first, std::size_t last, const Items& in, Items& left);
    std::size_t partition(std::size_t first, std::size_t last, double pivot, const Items& in,
                          Items& left, Items* right);
    void materialize(std::size_t first, std::size_t last, const Items& items);
    void sort_dense(std::size_t first, std::size_t last, std::ptrdiff_t depth_limit);
    void record_cut(std::size_t step, std::size_t cut);
    std::size_t partition_above(std::size_t first, std::size_t last, double pivot,
                                const Items& items);
    void scans(std::size_t first, std::size_t last, double pivot, const Items& items,
               Scan& from_left, Scan& from_right) const {
        compressed::scans(first, last, pivot, score_, fill_, items.data(),
                          items.data() + items.size(), from_left, from_right);
    }

    Items& items_at(std::size_t level, int which) {
        return pool_[2 * level + static_cast<std::size_t>(which)];
    }

    const double* score_ = nullptr;
    double fill_ = 0.0;
    std::size_t needed_ = 0, sorted_end_ = 0;
    bool record_ = false;
    std::vector<Items> pool_;  // two item lists per recursion level
    Elems dense_;              // the densely sorted ranges, by position
    std::vector<Step> steps_;
    std::vector<std::size_t> open_steps_;  // link_steps' stack
    Scan from_left_, from_right_;
    Items moved_, stay_;
    std::vector<std::size_t> above_key_;
    std::vector<std::uint32_t> above_at_, right_at_;
    std::vector<std::uint32_t> nan_docs_;
    std::vector<std::size_t> nan_at_;
};

CompressedSort::CompressedSort() : sort_(std::make_unique<Sort>()) {}
CompressedSort::~CompressedSort() = default;
CompressedSort::CompressedSort(const CompressedSort&) : sort_(std::make_unique<Sort>()) {}
CompressedSort& CompressedSort::operator=(const CompressedSort&) { return *this; }

void CompressedSort::run(const Listed& in, std::size_t n, std::vector<std::uint32_t>& out,
                         std::vector<double>& out_score) {
    sort_->run(in, n, out, out_score);
}

double CompressedSort::Sort::value(const Items& items, std::size_t pos) const {
    const std::size_t at = find(items, pos);
    return at < items.size() && items[at].pos == pos ? score_[items[at].id] : fill_;
}

std::size_t CompressedSort::Sort::find(const Items& items, std::size_t pos) {
    return static_cast<std::size_t>(
        std::lower_bound(items.begin(), items.end(), pos,
                         [](const Item& a, std::size_t p) { return a.pos < p; }) -
        items.begin());
}

void CompressedSort::Sort::run(const Listed& in, std::size_t n, std::vector<std::uint32_t>& out,
                               std::vector<double>& out_score) {
    out.clear();
    out_score.clear();
    score_ = in.score;
    fill_ = in.fill;
    steps_.clear();
    nan_docs_.clear();
    nan_at_.clear();
    // two item lists for each level of recursion, which is at most the
    // depth limit: references to them stay valid
    const std::size_t levels = 2 * 64 + 2;
    if (pool_.size() < 2 * levels) {
        pool_.resize(2 * levels);
    }
    // positions: document order without the NaN documents
    Items& items = items_at(0, 0);
    items.clear();
    const bool fill_nan = std::isnan(in.fill);
    std::size_t above = 0;  // items above the fill
    items.resize(in.listed);
    Item* item = items.data();
    std::size_t kept = 0;
    for (std::size_t e = 0; e < in.listed; ++e) {
        const double s = in.score[e];
        if (std::isnan(s)) {
            nan_docs_.push_back(in.doc[e]);
            nan_at_.push_back(e);
            continue;
        }
        const std::size_t pos = fill_nan ? kept : in.doc[e] - nan_docs_.size();
        item[kept++] = {static_cast<std::uint32_t>(pos), static_cast<std::uint32_t>(e)};
        above += s > in.fill;
    }
    items.resize(kept);
    const bool all_above = above == kept;
    const std::size_t size = fill_nan ? items.size() : in.n_docs - nan_docs_.size();
    const std::size_t m = std::min(n, size);
    if (m > 0) {
        needed_ = m;
        sorted_end_ = size;
        // an unlisted document may reach the first m places only if fewer
        // than m items score above it
        record_ = above < m && size > items.size();
        loop(0, size, 2 * introsort::log2_floor(static_cast<std::ptrdiff_t>(size)), 0, all_above);
        auto comp = [](const Elem& a, const Elem& b) { return a.score > b.score; };
        introsort::final_insertion_sort(
            dense_.begin(), dense_.begin() + static_cast<std::ptrdiff_t>(sorted_end_), comp);
        compressed::link_steps(steps_, open_steps_);
        for (std::size_t i = 0; i < m; ++i) {
            const Elem& el = dense_[i];
            if (el.id & unlisted_tag) {
                // its starting position, then its document among the unlisted
                std::size_t d =
                    compressed::trace(steps_, static_cast<std::uint32_t>(el.id),
                                      static_cast<std::size_t>((el.id & ~unlisted_tag) >> 32));
                for (std::uint32_t nan_doc : nan_docs_) {
                    d += nan_doc <= d;
                }
                out.push_back(static_cast<std::uint32_t>(d));
            } else {
                out.push_back(in.doc[el.id]);
            }
            out_score.push_back(el.score);
        }
    }
    if (n > m) {         // NaN documents, in document order
        if (fill_nan) {  // every unlisted document and the NaN listed ones
            std::size_t e = 0;
            for (std::size_t d = 0; out.size() < n; ++d) {
                while (e < in.listed && in.doc[e] < d) {
                    ++e;
                }
                const bool is_listed = e < in.listed && in.doc[e] == d;
                if (is_listed && !std::isnan(in.score[e])) {
                    continue;
                }
                out.push_back(static_cast<std::uint32_t>(d));
                out_score.push_back(is_listed ? in.score[e] : in.fill);
            }
        } else {
            for (std::size_t i = 0; out.size() < n; ++i) {
                out.push_back(in.doc[nan_at_[i]]);
                out_score.push_back(in.score[nan_at_[i]]);
            }
        }
    }
}

void CompressedSort::Sort::loop(std::size_t first, std::size_t last, std::ptrdiff_t depth_limit,
                                std::size_t level, bool items_above) {
    int cur = 0;
    while (last - first > static_cast<std::size_t>(introsort::threshold)) {
        Items& items = items_at(level, cur);
        if (items.size() == last - first || depth_limit == 0) {
            materialize(first, last, items);
            sort_dense(first, last, depth_limit);
            return;
        }
        --depth_limit;
        // median of three into position first, as move_median_to_first
        const std::size_t p[3] = {first + 1, first + (last - first) / 2, last - 1};
        auto comp = [](double a, double b) { return a > b; };
        const std::size_t chosen = p[introsort::median_of_three(
            value(items, p[0]), value(items, p[1]), value(items, p[2]), comp)];
        const std::size_t at_first = find(items, first);
        const std::size_t at_chosen = find(items, chosen);
        const bool item_first = at_first < items.size() && items[at_first].pos == first;
        const bool item_chosen = at_chosen < items.size() && items[at_chosen].pos == chosen;
        const double pivot = item_chosen ? score_[items[at_chosen].id] : fill_;
        if (item_first && item_chosen) {
            std::swap(items[at_first].id, items[at_chosen].id);
        } else if (item_first) {  // the item at first moves up to chosen
            const Item moved{static_cast<std::uint32_t>(chosen), items[at_first].id};
            std::move(items.begin() + 1, items.begin() + static_cast<std::ptrdiff_t>(at_chosen),
                      items.begin());
            items[at_chosen - 1] = moved;
        } else if (item_chosen) {  // the item at chosen moves down to first
            const Item moved{static_cast<std::uint32_t>(first), items[at_chosen].id};
            std::move_backward(items.begin() + static_cast<std::ptrdiff_t>(at_first),
                               items.begin() + static_cast<std::ptrdiff_t>(at_chosen),
                               items.begin() + static_cast<std::ptrdiff_t>(at_chosen) + 1);
            items[at_first] = moved;
        }
        Items& left = items_at(level, 1 - cur);
        const std::size_t step = steps_.size();
        if (record_) {
            steps_.emplace_back();
            Step& st = steps_.back();
            st.first = first;
            st.last = last;
            st.chosen = chosen;
            scans(first, last, pivot, items, st.from_left, st.from_right);
            st.swaps = compressed::swaps(first, last, st.from_left, st.from_right);
        }
        const bool folds = !item_chosen && items_above;
        if (item_chosen && pivot > fill_) {  // the left part is all items: sort it densely
            const std::size_t cut = partition_above(first, last, pivot, items);
            record_cut(step, cut);
            if (cut < needed_) {
                partition(first, last, pivot, items, left, &items_at(level + 1, 0));
                loop(cut, last, depth_limit, level + 1, items_above);
            } else {
                sorted_end_ = std::min(sorted_end_, cut);
            }
            sort_dense(first, cut, depth_limit);
            return;
        }
        Items& right = items_at(level + 1, 0);
        const std::size_t cut = folds ? fold(first, last, items, left)
                                      : partition(first, last, pivot, items, left, &right);
        record_cut(step, cut);
        if (cut < needed_) {
            if (folds) {
                right.clear();  // the right part of a fold holds unlisted documents only
            }
            loop(cut, last, depth_limit, level + 1, items_above);
        } else {
            sorted_end_ = std::min(sorted_end_, cut);
        }
        last = cut;
        cur = 1 - cur;
    }
    materialize(first, last, items_at(level, cur));
}

void CompressedSort::Sort::sort_dense(std::size_t first, std::size_t last,
                                      std::ptrdiff_t depth_limit) {
    auto comp = [](const Elem& a, const Elem& b) { return a.score > b.score; };
    auto begin = dense_.begin();
    auto sorted_end = begin + static_cast<std::ptrdiff_t>(sorted_end_);
    introsort::loop(begin + static_cast<std::ptrdiff_t>(first),
                    begin + static_cast<std::ptrdiff_t>(last), depth_limit, comp,
                    begin + static_cast<std::ptrdiff_t>(needed_), sorted_end);
    sorted_end_ = static_cast<std::size_t>(sorted_end - begin);
}

void CompressedSort::Sort::record_cut(std::size_t step, std::size_t cut) {
    if (record_) {
        steps_[step].cut = cut;
    }
}

/// A partition around the item at first when it scores above the fill: the
/// left scan stops at every unlisted document and at the items not above
/// the pivot, the right scan only at the items not below it. The left part
/// is then all items, written straight into the dense array.
std::size_t CompressedSort::Sort::partition_above(std::size_t first, std::size_t last, double pivot,
                                                  const Items& items) {
    const std::size_t m = items.size();
    above_key_.resize(m);
    above_at_.resize(m);
    right_at_.resize(m);
    std::size_t n_above = 0, n_right = 0;
    for (std::size_t j = 1; j < m; ++j) {  // items[0] is the pivot
        const double v = score_[items[j].id];
        const std::size_t dist = items[j].pos - first - 1;
        above_key_[n_above] = dist - n_above;  // stops before it
        above_at_[n_above] = static_cast<std::uint32_t>(j);
        n_above += v > pivot;
        right_at_[n_right] = static_cast<std::uint32_t>(j);
        n_right += !(pivot > v);
    }
    const std::size_t* key = above_key_.data();
    auto l = [&](std::size_t i) {
        return first + i + static_cast<std::size_t>(std::lower_bound(key, key + n_above, i) - key);
    };
    auto r = [&](std::size_t i) -> std::size_t { return items[right_at_[n_right - i]].pos; };
    const std::size_t n_left = last - first - 1 - n_above;
    std::size_t lo = 0, hi = std::min(n_left, n_right);
    while (lo < hi) {
        const std::size_t i = lo + (hi - lo + 1) / 2;
        if (l(i) < r(i)) {
            lo = i;
        } else {
            hi = i - 1;
        }
    }
    const std::size_t k = lo;
    const std::size_t cut = std::min(k < n_left ? l(k + 1) : SIZE_MAX, k > 0 ? r(k) : SIZE_MAX);
    if (cut == SIZE_MAX) {
        throw std::logic_error("top-n selection found no cut");
    }
    if (dense_.size() < cut) {
        dense_.resize(cut);
    }
    // [first + 1, cut) in order: the items above the pivot before the cut,
    // each after key of the stops, merged with the right stops of rank
    // 1..k, which fill the stops; a select per place, not a branch. Place o
    // holds the g-th item above if it stands there, else the right stop of
    // rank i = o - first - g; four stretches of places, each started from
    // its g by binary search, are written side by side, so that their loads
    // do not wait on each other.
    Elem* dense = dense_.data();
    dense[first] = {pivot, items[0].id};
    std::size_t n_stay = 0;
    while (n_stay < n_above && items[above_at_[n_stay]].pos < cut) {
        ++n_stay;
    }
    above_key_[n_stay] = SIZE_MAX;  // past the last that stays
    constexpr int chains = 4;
    const std::size_t span = cut - (first + 1);
    std::size_t g[chains], i[chains], end[chains];
    for (int c = 0; c < chains; ++c) {
        const std::size_t o = first + 1 + span * static_cast<std::size_t>(c) / chains;
        std::size_t lo = 0, hi = n_stay;  // the items above before o
        while (lo < hi) {
            const std::size_t h = lo + (hi - lo) / 2;
            if (items[above_at_[h]].pos < o) {
                lo = h + 1;
            } else {
                hi = h;
            }
        }
        g[c] = lo;
        i[c] = o - first - lo;
        end[c] = first + 1 + span * static_cast<std::size_t>(c + 1) / chains;
    }
    auto step = [&](std::size_t& g, std::size_t& i) {
        const bool stay = key[g] < i;
        const std::uint32_t j = stay ? above_at_[g] : right_at_[n_right - std::min(i, k)];
        const std::uint32_t id = items[j].id;
        dense[first + g + i] = {score_[id], id};
        g += stay;
        i += !stay;
    };
    const std::size_t common = span / chains;  // every stretch holds at least this many
    for (std::size_t r = 0; r < common; ++r) {
        step(g[0], i[0]);
        step(g[1], i[1]);
        step(g[2], i[2]);
        step(g[3], i[3]);
    }
    for (int c = 0; c < chains; ++c) {
        while (first + g[c] + i[c] < end[c]) {
            step(g[c], i[c]);
        }
    }
    return cut;
}

void CompressedSort::Sort::materialize(std::size_t first, std::size_t last, const Items& items) {
    if (dense_.size() < last) {
        dense_.resize(last);
    }
    const std::uint64_t step = static_cast<std::uint64_t>(steps_.size()) << 32;
    for (std::size_t p = first; p < last; ++p) {
        dense_[p] = {fill_, unlisted_tag | step | p};
    }
    for (const Item& it : items) {
        dense_[it.pos] = {score_[it.id], it.id};
    }
}

/// A partition around an unlisted pivot when every item lies above it: the
/// left scan stops at every unlisted document, the right scan at every
/// element, so the i-th unlisted position from the left, l_i, takes the
/// element at last - i while l_i < last - i. With key_j the number of
/// unlisted positions before the j-th item, l_i = first + i + #{key_j < i}.
std::size_t CompressedSort::Sort::fold(std::size_t first, std::size_t last, const Items& in,
                                       Items& left) {
    const std::size_t m = in.size();
    const Item* item = in.data();
    auto key = [&](std::size_t j) { return item[j].pos - (first + 1) - j; };
    // i swaps while first + 2i + #{key < i} < last: the last item j with
    // key_j < cap_j, where cap_j = (last - first - j - 1) / 2 bounds i
    const std::size_t span = last - first;
    auto cap = [&](std::size_t j) { return (span - j - 1) / 2; };
    std::size_t lo = 0, hi = m;  // first j with cap_j <= key_j
    while (lo < hi) {
        const std::size_t j = lo + (hi - lo) / 2;
        if (cap(j) > key(j)) {
            lo = j + 1;
        } else {
            hi = j;
        }
    }
    std::size_t k = lo < m ? std::min(cap(lo), key(lo)) : cap(m);
    if (lo > 0) {
        k = std::max(k, key(lo - 1));
    }
    hi = m;  // #{key < k + 1}
    while (lo < hi) {
        const std::size_t j = lo + (hi - lo) / 2;
        if (key(j) <= k) {
            lo = j + 1;
        } else {
            hi = j;
        }
    }
    const std::size_t cut = std::min(first + k + 1 + lo, last - k);
    // items from last - k on go to l_i, i = last - pos; the others stay
    const std::size_t tail = find(in, last - k);
    left.resize(m);
    // Merge by key_a < i, or pos_a - a < last - pos_b + first + 1, read
    // straight from the items: head item a from the front, tail item b from
    // the back. Items are 64-bit words (position low, id high), so that each
    // choice is a select, not a branch; a tail item's word is its id and
    // first + last - pos, to which the head items before it are added. Four
    // stretches of the output, split by binary search, are merged side by
    // side: their chains of loads do not wait on each other. A stretch's
    // output index is a + b, the head and tail items it has taken in all.
    const std::size_t n_head = tail, n_tail = m - tail;
    const std::uint64_t shift = first + last + 1;
    const std::uint64_t base = first + last;
    auto head_key = [&](std::size_t a) -> std::uint64_t { return item[a].pos - a; };
    auto tail_key = [&](std::size_t b) -> std::uint64_t { return shift - item[m - 1 - b].pos; };
    Item* out = left.data();
    constexpr int chains = 4;
    std::size_t a[chains], end[chains];
    std::size_t b[chains];
    for (int c = 0; c < chains; ++c) {
        const std::size_t o = m * static_cast<std::size_t>(c) / chains;  // this stretch starts here
        std::size_t lo = o > n_tail ? o - n_tail : 0, hi = std::min(o, n_head);
        while (lo < hi) {  // head items among the first o
            const std::size_t h = lo + (hi - lo) / 2;
            if (head_key(h) < tail_key(o - 1 - h)) {
                lo = h + 1;
            } else {
                hi = h;
            }
        }
        a[c] = lo;
        b[c] = o - lo;
        end[c] = m * static_cast<std::size_t>(c + 1) / chains;
    }
    // while both sides of every stretch last, no side needs a check
    auto merge = [&](std::size_t& a, std::size_t& b) {
        const Item& h = item[a];
        const Item& t = item[m - 1 - b];
        const std::uint64_t head = h.pos - a < shift - t.pos;
        const std::uint64_t mask = 0 - head;
        const std::uint64_t tail_word = (static_cast<std::uint64_t>(t.id) << 32) | (base - t.pos);
        set_word(out[a + b], (word(h) & mask) | ((tail_word + a) & ~mask));
        a += head;
        b += 1 - head;
    };
    for (;;) {
        std::size_t steps = SIZE_MAX;
        for (int c = 0; c < chains; ++c) {
            steps = std::min({steps, n_head - a[c], n_tail - b[c], end[c] - a[c] - b[c]});
        }
        if (steps == 0) {
            break;
        }
        for (std::size_t i = 0; i < steps; ++i) {
            merge(a[0], b[0]);
            merge(a[1], b[1]);
            merge(a[2], b[2]);
            merge(a[3], b[3]);
        }
    }
    for (int c = 0; c < chains; ++c) {
        for (; a[c] + b[c] < end[c] && a[c] < n_head && b[c] < n_tail;) {
            merge(a[c], b[c]);
        }
        // one side spent: the rest of the stretch is the other's, in order
        for (; a[c] + b[c] < end[c] && a[c] < n_head; ++a[c]) {
            out[a[c] + b[c]] = item[a[c]];
        }
        for (; a[c] + b[c] < end[c]; ++b[c]) {
            const Item& t = item[m - 1 - b[c]];
            set_word(out[a[c] + b[c]],
                     ((static_cast<std::uint64_t>(t.id) << 32) | (base - t.pos)) + a[c]);
        }
    }
    return cut;
}

std::size_t CompressedSort::Sort::partition(std::size_t first, std::size_t last, double pivot,
                                            const Items& in, Items& left, Items* right) {
    Scan& l = from_left_;
    Scan& r = from_right_;
    scans(first, last, pivot, in, l, r);
    const std::size_t k = compressed::swaps(first, last, l, r);
    const std::size_t l_next = k < l.count ? first + 1 + l.at(k + 1) : SIZE_MAX;
    const std::size_t r_k = k > 0 ? last - 1 - r.at(k) : SIZE_MAX;
    const std::size_t cut = std::min(l_next, r_k);
    if (cut == SIZE_MAX) {
        throw std::logic_error("top-n selection found no cut");
    }
    // Right stops of rank i <= k go to l_i. From the right end ranks grow,
    // so the moved items come out in ascending target order.
    moved_.clear();
    std::size_t skipped = 0, rank = 0;
    for (std::size_t j = in.size(); j > 0 && in[j - 1].pos > first; --j) {
        const Item& it = in[j - 1];
        if (side(score_[it.id], pivot) == less) {
            ++skipped;
            continue;
        }
        const std::size_t i = r.implicit ? last - it.pos - skipped : ++rank;
        if (i > k) {
            break;
        }
        moved_.push_back({static_cast<std::uint32_t>(first + 1 + l.next_at(i)), it.id});
    }
    // Left of the cut every left stop has rank <= k and leaves; the rest stays.
    left.clear();
    std::size_t b = 0;
    for (std::size_t a = 0; a < in.size() && in[a].pos < cut; ++a) {
        const Item& it = in[a];
        if (it.pos > first && side(score_[it.id], pivot) != greater) {
            continue;
        }
        while (b < moved_.size() && moved_[b].pos < it.pos) {
            left.push_back(moved_[b++]);
        }
        left.push_back(it);
    }
    left.insert(left.end(), moved_.begin() + static_cast<std::ptrdiff_t>(b), moved_.end());
    if (right == nullptr || cut >= needed_) {
        return cut;
    }
    // Left stops of rank i <= k go to r_i, descending; from the cut on, the
    // items stay unless they are right stops of rank <= k.
    right->clear();
    moved_.clear();
    skipped = 0;
    rank = 0;
    for (std::size_t a = 0; a < in.size(); ++a) {
        const Item& it = in[a];
        if (it.pos <= first) {
            continue;
        }
        if (side(score_[it.id], pivot) == greater) {
            ++skipped;
            continue;
        }
        const std::size_t i = l.implicit ? it.pos - first - skipped : ++rank;
        if (i > k) {
            break;
        }
        moved_.push_back({static_cast<std::uint32_t>(last - 1 - r.next_at(i)), it.id});
    }
    std::reverse(moved_.begin(), moved_.end());
    const std::size_t from = find(in, cut);
    stay_.clear();
    skipped = 0;
    rank = 0;
    for (std::size_t j = in.size(); j > from; --j) {
        const Item& it = in[j - 1];
        if (side(score_[it.id], pivot) == less) {
            ++skipped;
            stay_.push_back(it);
            continue;
        }
        const std::size_t i = r.implicit ? last - it.pos - skipped : ++rank;
        if (i > k) {
            stay_.push_back(it);
        }
    }
    b = 0;
    for (std::size_t j = stay_.size(); j > 0; --j) {
        const Item& it = stay_[j - 1];
        while (b < moved_.size() && moved_[b].pos < it.pos) {
            right->push_back(moved_[b++]);
        }
        right->push_back(it);
    }
    right->insert(right->end(), moved_.begin() + static_cast<std::ptrdiff_t>(b), moved_.end());
    return cut;
}

}  // namespace tallyrank
