#pragma once

// Top n by score with ties by document number: a bounded heap whose root is
// its worst member, and the threshold a document must reach to enter. Fed
// the scores of every document (select_by_number), or by a traversal that
// skips documents whose bound cannot reach threshold().

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "query/listed.hpp"

namespace tallyrank {

/// A document and its score.
struct Scored {
    double score;
    std::uint32_t doc;
};

/// Whether `a` goes before `b`: the higher score, equal scores (0.0 and -0.0
/// among them) by the lower number, NaN after every other score and among
/// NaN by number.
inline bool ranks_before(const Scored& a, const Scored& b) {
    if (std::isnan(a.score)) {
        return std::isnan(b.score) && a.doc < b.doc;
    }
    return std::isnan(b.score) || a.score > b.score || (a.score == b.score && a.doc < b.doc);
}

/// The best n of the pairs pushed since reset(), in ranks_before's order.
/// Pushing the same set in any order gives the same members.
class TopQueue {
public:
    /// Empties the queue and makes room for n members.
    void reset(std::size_t n) {
        n_ = n;
        heap_.clear();
        heap_.reserve(n);
        bar_ = -std::numeric_limits<double>::infinity();
    }

    /// Whether the queue holds its n members.
    bool full() const { return heap_.size() == n_; }

    /// Whether push(score, doc) would take the pair in.
    bool would_enter(double score, std::uint32_t doc) const {
        if (heap_.size() < n_) {
            return true;
        }
        return n_ > 0 && ranks_before({score, doc}, heap_.front());
    }

    /// Offers a pair; returns whether it entered. Once full, the worst
    /// member leaves for a pair that goes before it.
    bool push(double score, std::uint32_t doc) {
        if (score > bar_ && full() && n_ > 0) {  // above the worst's score: in
            replace_worst({score, doc});
            return true;
        }
        if (score < bar_ || !would_enter(score, doc)) {
            return false;
        }
        if (full()) {
            replace_worst({score, doc});
        } else {
            heap_.push_back({score, doc});
            std::push_heap(heap_.begin(), heap_.end(), ranks_before);
            if (full()) {
                set_bar();
            }
        }
        return true;
    }

    /// The worst member's score: a pair whose score is below it never
    /// enters and one above it always does; one at it enters only with a
    /// number below the worst member's, so never in a walk in ascending
    /// document order, which may skip every document whose bound is at most
    /// the threshold. NaN (no comparison holds, nothing is skipped) while
    /// any score may enter: the queue is not full or its worst score is NaN.
    double threshold() const {
        return n_ > 0 && full() && !std::isnan(heap_.front().score)
                   ? bar_
                   : std::numeric_limits<double>::quiet_NaN();
    }

    /// The worst member (the queue must hold one).
    const Scored& worst() const { return heap_.front(); }

    /// Sorts the members best first (read with members()); push nothing more
    /// until reset().
    void finish() { std::sort_heap(heap_.begin(), heap_.end(), ranks_before); }

    /// The members: in heap order, best first after finish().
    const std::vector<Scored>& members() const { return heap_; }

private:
    void replace_worst(const Scored& s) {
        std::pop_heap(heap_.begin(), heap_.end(), ranks_before);
        heap_.back() = s;
        std::push_heap(heap_.begin(), heap_.end(), ranks_before);
        set_bar();
    }

    /// A lower bound of what enters: the worst score once full (-inf if NaN).
    void set_bar() {
        const double worst = heap_.front().score;
        bar_ = std::isnan(worst) ? -std::numeric_limits<double>::infinity() : worst;
    }

    std::size_t n_ = 0;
    std::vector<Scored> heap_;
    double bar_ = -std::numeric_limits<double>::infinity();
};

/// The best n documents of `in` by score, equal scores by number, NaN last:
/// every listed document offered, then the unlisted ones at the fill in
/// ascending order, only as many as can enter. Writes n places.
inline void select_by_number(const Listed& in, std::size_t n, TopQueue& queue, double* score_out,
                             std::uint32_t* number_out) {
    queue.reset(n);
    for (std::size_t e = 0; e < in.listed; ++e) {
        queue.push(in.score[e], in.doc[e]);
    }
    std::size_t e = 0;
    std::size_t taken = 0;
    for (std::size_t d = 0; d < in.n_docs && taken < n; ++d) {
        if (e < in.listed && in.doc[e] == d) {
            ++e;
        } else if (queue.push(in.fill, static_cast<std::uint32_t>(d))) {
            ++taken;
        } else {
            break;  // later numbers at the same score cannot enter either
        }
    }
    queue.finish();
    const std::vector<Scored>& top = queue.members();
    for (std::size_t i = 0; i < n; ++i) {
        score_out[i] = top[i].score;
        number_out[i] = top[i].doc;
    }
}

}  // namespace tallyrank
