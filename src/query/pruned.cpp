#include "query/pruned.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>

#include "store/cursor.hpp"

namespace tallyrank {

namespace {

std::atomic<std::uint64_t> walks{0}, whole{0}, passed{0};
std::atomic<Pruning> mode{Pruning::chosen};

// the walk pays where the longest list has this many times the others'
// postings, for a top n of at most `few`
constexpr std::uint64_t dominance = 5;
constexpr std::size_t few = 16;
// The walk leaps along a filter holding at most 1 / leap documents a
// posting of the query, and looks up every candidate in a denser one. It
// pays for a filter of at most 1 / sparse documents a posting (passing the
// blocks between them); over a denser one scoring every posting offers only
// the filtered documents it scores, so the choice is the unfiltered one.
constexpr double leap = 4.0;
constexpr double sparse = 16.0;

/// The least weight of any posting of the part: a weight of a length class,
/// or a count model's floor from its rule; -inf where no such floor is known.
double floor_of(const DerivedTerm::Part& p, std::uint32_t classes) {
    if (p.count_weight != nullptr) {
        return p.count_floor(p.norm, 0, classes - 1, p.params);
    }
    double least = std::numeric_limits<double>::infinity();
    for (std::uint32_t c = 0; c < classes; ++c) {
        const double w = p.present[c];
        least = w < least ? w : least;  // NaN weights are passed over
    }
    return least;
}

/// A derived term's postings over its segments, scored as the scorer does:
/// weight(t, w * idf) of the posting's weight w.
class DerivedCursor {
public:
    explicit DerivedCursor(const QueryTerm& t)
        : t_(&t),
          parts_(&t.derived->parts),
          up_((t.weight > 0) == (t.idf > 0) && t.weight != 0.0 && t.idf != 0.0),
          whole_(term_bound()) {
        open();
    }

    std::uint32_t docid() const { return c_ ? base_ + c_->docid() : PostingCursor::end; }
    void next() {
        c_->next();
        if (c_->docid() == PostingCursor::end) {
            ++part_;
            open();
        }
    }
    void next_geq(std::uint32_t d) {
        while (c_) {
            if (d >= base_) {
                c_->next_geq(d - base_);
                if (c_->docid() != PostingCursor::end) {
                    return;
                }
            } else {
                return;
            }
            ++part_;
            open();
        }
    }
    double score() const {
        const std::uint32_t doc = c_->docid();
        const std::uint32_t cls = width_ == 1 ? codes_[doc] : Segment::code_at(codes_, width_, doc);
        if (by_class_) {
            return table_[cls];
        }
        const DerivedTerm::Part& p = (*parts_)[part_];
        return of(p.count_weight(static_cast<double>(c_->count()), p.norm[cls], p.params));
    }
    std::uint32_t block_last() const { return base_ + c_->block_last(); }
    /// The bound over the current block, where it comes from the greatest
    /// weight; else the term's.
    double block_bound() {
        if (!up_) {
            return whole_;
        }
        const std::uint32_t last = block_last();
        if (last != bound_last_ || part_ != bound_part_) {
            const bool counts = (*parts_)[part_].count_weight != nullptr;
            block_ = bound_of(c_->block_min_class(), c_->block_max_class(),
                              counts ? c_->block_max_count() : 0);
            bound_last_ = last;
            bound_part_ = part_;
        }
        return block_;
    }
    /// A bound of document d's score (d at or after the current posting),
    /// from the skip data of the block that would hold it.
    double bound_at(std::uint32_t d) {
        if (!c_) {
            return 0.0;  // no posting left
        }
        if (!up_ || d < base_ || !c_->shallow(d - base_)) {
            return whole_;  // in another segment's postings, or no bound per block
        }
        if (c_->shallow_block() != at_block_ || part_ != at_part_) {
            const bool counts = (*parts_)[part_].count_weight != nullptr;
            const auto [lo, hi] = c_->shallow_classes();
            at_ = bound_of(lo, hi, counts ? c_->shallow_max_count() : 0);
            at_block_ = c_->shallow_block();
            at_part_ = part_;
        }
        return at_;
    }
    /// q * (w * idf) is monotone in w: at the greatest weight where q * idf
    /// is positive, at the least where it is negative.
    double bound() const { return whole_; }

private:
    double term_bound() const {
        const double q = t_->weight, idf = t_->idf;
        const bool up = (q > 0) == (idf > 0);
        if (q == 0.0 || idf == 0.0) {
            return 0.0;
        }
        double x =
            up ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        for (const auto& p : *parts_) {
            const std::uint32_t classes = p.segment->classes();
            if (classes == 0) {
                continue;
            }
            if (up) {
                // over the extremes of the term's blocks in the part
                std::uint32_t lo = UINT32_MAX, hi = 0, count = 0;
                if (const BlockSkips skips = p.segment->skips(p.entry); !skips.empty()) {
                    for (const BlockSkip& b : skips) {
                        lo = std::min(lo, b.min_class);
                        hi = std::max(hi, b.max_class);
                        count = std::max(count, b.max_count);
                    }
                } else {
                    const PostingCursor one(*p.segment, p.entry, p.count_weight != nullptr);
                    if (one.docid() == PostingCursor::end) {
                        continue;
                    }
                    lo = one.block_min_class();
                    hi = one.block_max_class();
                    count = p.count_weight != nullptr ? one.block_max_count() : 0;
                }
                if (lo <= hi) {
                    x = std::max(x, p.bound(lo, hi, p.count_weight != nullptr ? count : 0));
                }
            } else {
                x = std::min(x, floor_of(p, classes));
            }
        }
        if (!std::isfinite(x)) {
            return std::numeric_limits<double>::infinity();
        }
        return q * (x * idf);
    }

    void open() {
        c_.reset();
        for (; part_ < parts_->size(); ++part_) {
            const DerivedTerm::Part& p = (*parts_)[part_];
            c_.emplace(*p.segment, p.entry, p.count_weight != nullptr);
            if (c_->docid() != PostingCursor::end) {
                base_ = static_cast<std::uint32_t>(p.first_doc);
                codes_ = p.segment->class_codes();
                width_ = p.segment->code_width();
                by_class_ = false;
                if (p.count_weight == nullptr) {  // a contribution per length class
                    table_.resize(p.present.size());
                    for (std::size_t c = 0; c < table_.size(); ++c) {
                        table_[c] = of(p.present[c]);
                    }
                    by_class_ = true;
                }
                return;
            }
        }
        c_.reset();
    }

    /// The bound of the contribution over the current part's postings of
    /// classes lo to hi and counts up to max_count; blocks share few of
    /// these, so each is kept once computed.
    double bound_of(std::uint32_t lo, std::uint32_t hi, std::uint32_t max_count) {
        Memo& e = memo_[(lo * 31 + hi * 7 + max_count) % memo_.size()];
        if (e.part != part_ || e.lo != lo || e.hi != hi || e.count != max_count) {
            const double x = (*parts_)[part_].bound(lo, hi, max_count);
            e = {part_, lo, hi, max_count,
                 std::isfinite(x) ? t_->weight * (x * t_->idf)
                                  : std::numeric_limits<double>::infinity()};
        }
        return e.value;
    }

    /// The contribution of a posting of weight w, as the scorer sums it.
    double of(double w) const {
        const double part = w * t_->idf;
        return t_->weight == 1.0 ? part : t_->weight * part;
    }

    const QueryTerm* t_;
    const std::vector<DerivedTerm::Part>* parts_;
    bool up_;       // the bound is at the greatest weight
    double whole_;  // over every posting
    double block_ = 0.0;
    std::uint32_t bound_last_ = PostingCursor::end;
    std::size_t bound_part_ = SIZE_MAX;
    struct Memo {
        std::size_t part = SIZE_MAX;
        std::uint32_t lo = 0, hi = 0, count = 0;
        double value = 0.0;
    };
    std::array<Memo, 64> memo_{};
    double at_ = 0.0;  // bound_at()'s, for the block and part below
    std::size_t at_block_ = SIZE_MAX, at_part_ = SIZE_MAX;
    std::vector<double> table_;
    bool by_class_ = false;
    std::size_t part_ = 0;
    std::optional<PostingCursor> c_;
    std::uint32_t base_ = 0;
    const unsigned char* codes_ = nullptr;
    unsigned width_ = 1;
};

}  // namespace

bool prunable(const std::vector<QueryTerm>& query, std::size_t n, std::optional<std::size_t> kept) {
    const Pruning m = mode.load(std::memory_order_relaxed);
    if (m == Pruning::never) {
        return false;
    }
    std::uint64_t most = 0, all = 0;
    for (const auto& t : query) {
        if (t.derived == nullptr || t.derived->fill.by_doc || !std::isfinite(t.idf) ||
            !std::isfinite(t.weight)) {
            return false;
        }
        const double fill = t.derived->fill.value * t.idf;
        if (!((t.weight == 1.0 ? fill : t.weight * fill) == 0.0)) {
            return false;
        }
        std::uint64_t df = 0;
        for (const auto& p : t.derived->parts) {
            df += p.entry.df;
        }
        most = std::max(most, df);
        all += df;
    }
    return m == Pruning::always || (n <= few && most > dominance * (all - most)) ||
           (kept && static_cast<double>(*kept) * sparse <= static_cast<double>(all));
}

void pruned_top(const std::vector<QueryTerm>& query, std::size_t n_docs, std::size_t n,
                bool matching_only, TopQueue& queue, DocFilter filter) {
    std::vector<DerivedCursor> terms;
    terms.reserve(query.size());
    std::uint64_t postings = 0;
    for (const auto& t : query) {
        terms.emplace_back(t);
        for (const auto& p : t.derived->parts) {
            postings += p.entry.df;
        }
    }
    if (static_cast<double>(filter.size) * leap < static_cast<double>(postings)) {
        filter.bits = nullptr;  // few enough to leap from one to the next
    }
    queue.reset(n);
    PruneCounts counts;
    maxscore_by_number(terms, n_docs, !matching_only, queue, &counts, filter);
    queue.finish();
    walks.fetch_add(counts.queries, std::memory_order_relaxed);
    whole.fetch_add(counts.scored, std::memory_order_relaxed);
    passed.fetch_add(counts.blocks, std::memory_order_relaxed);
}

void set_pruning(Pruning m) { mode.store(m, std::memory_order_relaxed); }

PruneCounts pruned_counts() {
    return {walks.load(std::memory_order_relaxed), whole.load(std::memory_order_relaxed),
            passed.load(std::memory_order_relaxed)};
}

}  // namespace tallyrank
