#pragma once

// MaxScore over a query's term cursors into a TopQueue, ties by document
// number. Terms are ordered by the upper bound of their contribution; while
// the sum of the smallest bounds cannot beat the threshold, those terms are
// only looked up for documents the others list. Documents are visited in
// ascending number and each candidate is scored exactly, its contributions
// summed in query order from +0.0, as the scorer sums them, so the answer is
// the exhaustive selection's bit for bit.
//
// A cursor gives docid() (`end` past the last), next(), next_geq(d), score()
// (the current posting's contribution) and bound() (never below a score()
// that is a number; +inf where unknown), and for the block of the current
// posting block_last() (its last document) and block_bound() (as bound(),
// over the block's postings from the current one), and bound_at(d) (as
// bound(), for document d at or after the current posting: the block that
// would hold it, read without decoding). A candidate's other terms are
// looked up only while their block bounds at it may lift it above the
// threshold. Where the candidates'
// blocks up to the first block's end cannot beat the threshold with the
// other terms' bounds, the walk passes them without a look at a document.
//
// A filter (document numbers in ascending order) limits the walk to its
// documents: the candidate terms leap to the next filtered document, so
// postings outside it are never scored and blocks without one never read.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "query/top_queue.hpp"
#include "util/gallop.hpp"

namespace tallyrank {

/// What pruned walks did: queries, documents scored whole, blocks passed.
struct PruneCounts {
    std::uint64_t queries = 0;
    std::uint64_t scored = 0;
    std::uint64_t blocks = 0;  // runs of postings passed on their block maxima
};

/// The documents a walk ranks: `doc[0..size)` ascending, a document listed
/// k times ranked k times; with `doc` null every document. With `bits` (a
/// bit per document, set for those in the list) each candidate is looked up
/// there instead of leaping along the list; `repeats` says whether some
/// document is listed more than once.
struct DocFilter {
    const std::uint32_t* doc = nullptr;
    std::size_t size = 0;
    const std::uint64_t* bits = nullptr;
    bool repeats = false;
};

/// The best documents of the query (`terms` in query order) into `queue`
/// (reset by the caller). With `gaps`, every document below n_docs that no
/// cursor lists scores +0.0 and is ranked too; without, only listed ones;
/// either way only the filter's.
template <class Cursor>
void maxscore_by_number(std::vector<Cursor>& terms, std::size_t n_docs, bool gaps, TopQueue& queue,
                        PruneCounts* counts = nullptr, DocFilter filter = {}) {
    constexpr std::uint32_t end = UINT32_MAX;
    const std::uint32_t* keep = filter.doc;
    const std::uint32_t* const keep_end = keep + filter.size;
    const std::size_t m = terms.size();
    // bounds clamped at 0: a term absent from a document adds nothing
    std::vector<double> bound(m);
    for (std::size_t j = 0; j < m; ++j) {
        const double b = terms[j].bound();
        bound[j] = std::isnan(b) ? std::numeric_limits<double>::infinity() : std::max(b, 0.0);
    }
    std::vector<std::size_t> order(m);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return bound[a] < bound[b]; });
    std::vector<std::size_t> rank(m);
    for (std::size_t i = 0; i < m; ++i) {
        rank[order[i]] = i;
    }
    // the cursors in bound order, and their documents, kept at hand
    std::vector<Cursor*> cur(m);
    std::vector<std::uint32_t> at(m);
    for (std::size_t i = 0; i < m; ++i) {
        cur[i] = &terms[order[i]];
        at[i] = cur[i]->docid();
    }
    auto move_to = [&](std::size_t i, std::uint32_t d) {
        cur[i]->next_geq(d);
        at[i] = cur[i]->docid();
    };
    std::vector<double> part(m, 0.0);
    std::vector<char> present(m, 0);
    std::vector<double> cap(m);  // the non-candidate terms' bounds at a candidate
    // The most a document can score when terms order[0..i] bring the bounds
    // and the others what it holds: the sum in query order, so that no
    // rounding of another order lets a score exceed it (an addition is
    // monotone in each operand, and adding a bound >= 0 never lowers a sum).
    auto most = [&](std::size_t i, const std::vector<double>& bound) {
        double acc = 0.0;
        for (std::size_t j = 0; j < m; ++j) {
            if (rank[j] <= i) {
                acc += bound[j];
            } else if (present[j]) {
                acc += part[j];
            }
        }
        return acc;
    };
    std::vector<double> upto(m);  // terms order[0..i] alone
    for (std::size_t i = 0; i < m; ++i) {
        upto[i] = most(i, bound);
    }
    std::size_t essential = 0;  // terms order[essential..] bring the candidates
    // the threshold once skipping is safe: the queue full, and with gaps at
    // least +0.0 so that no unlisted document can enter; else NaN
    auto threshold = [&] {
        const double t = queue.threshold();
        return gaps && !(t >= 0.0) ? std::numeric_limits<double>::quiet_NaN() : t;
    };
    auto settle = [&](double t) {
        while (essential < m && upto[essential] <= t) {
            ++essential;
        }
    };
    // documents below next_gap, or with a filter its entries before `gap`,
    // are ranked or scored
    std::uint64_t next_gap = 0;
    const std::uint32_t* gap = keep;
    bool filling = gaps;  // while a document no cursor lists may enter
    auto behind = [&](std::uint64_t d) {
        return filling && (keep == nullptr ? next_gap < d : gap != keep_end && *gap < d);
    };
    // the documents not yet ranked below `to` at +0.0, as long as that may enter
    auto fill_gaps = [&](std::uint64_t to) {
        while (behind(to)) {
            if (!std::isnan(threshold())) {
                filling = false;
                return;
            }
            if (keep == nullptr) {
                queue.push(0.0, static_cast<std::uint32_t>(next_gap++));
            } else {
                queue.push(0.0, *gap++);
            }
        }
    };
    std::uint64_t scored = 0, blocks = 0;
    std::uint32_t checked = end;  // the end of the blocks last weighed
    for (;;) {
        std::uint32_t d = end;
        for (std::size_t i = essential; i < m; ++i) {
            d = std::min(d, at[i]);
        }
        if (d == end || d >= n_docs) {
            break;
        }
        std::size_t copies = 1;
        if (keep != nullptr) {
            if (keep == keep_end || d > keep_end[-1]) {
                break;  // past the filter's last document
            }
            if (filter.bits != nullptr) {
                // dense: a look at the filter's bit per candidate
                if ((filter.bits[d >> 6] >> (d & 63) & 1) == 0) {
                    for (std::size_t i = essential; i < m; ++i) {
                        if (at[i] == d) {
                            cur[i]->next();
                            at[i] = cur[i]->docid();
                        }
                    }
                    continue;
                }
            }
            if (filter.bits == nullptr || filter.repeats) {
                // leap to the next filtered document
                const std::uint32_t* next = gallop(keep, keep_end, d);
                if (next == keep_end) {
                    break;
                }
                if (*next != d) {
                    for (std::size_t i = essential; i < m; ++i) {
                        move_to(i, *next);
                    }
                    continue;
                }
                keep = next;
                while (next + copies != keep_end && next[copies] == d) {
                    ++copies;
                }
            }
        }
        if (behind(d)) {
            const std::size_t was = essential;
            fill_gaps(d);
            settle(threshold());
            if (essential != was) {
                continue;  // the candidates come from fewer terms now
            }
        }
        const double t = threshold();
        if (essential > 0 || !std::isnan(t)) {
            // the blocks of the candidate terms up to the first block's end:
            // their block maxima, the others' bounds, in query order
            std::uint32_t e = end;
            for (std::size_t i = essential; i < m; ++i) {
                if (at[i] != end) {
                    e = std::min(e, cur[i]->block_last());
                }
            }
            const bool weigh = e != checked;  // once per run of blocks
            checked = e;
            double acc = 0.0;
            for (std::size_t j = 0; weigh && j < m; ++j) {
                if (rank[j] < essential) {
                    acc += bound[j];
                } else if (at[rank[j]] <= e) {
                    const double b = terms[j].block_bound();
                    acc +=
                        std::isnan(b) ? std::numeric_limits<double>::infinity() : std::max(b, 0.0);
                }
            }
            if (weigh && acc <= t) {
                for (std::size_t i = essential; i < m; ++i) {
                    move_to(i, e + 1);
                }
                ++blocks;
                continue;
            }
        }
        next_gap = std::uint64_t{d} + 1;
        while (filling && gap != keep_end && *gap == d) {
            ++gap;
        }
        for (std::size_t i = essential; i < m; ++i) {
            if (at[i] == d) {
                Cursor& c = *cur[i];
                part[order[i]] = c.score();
                present[order[i]] = 1;
                c.next();
                at[i] = c.docid();
            }
        }
        bool out = false;
        for (std::size_t i = 0; i < essential; ++i) {
            const std::size_t j = order[i];
            const double b = cur[i]->bound_at(d);
            cap[j] = std::isnan(b) ? bound[j] : std::min(bound[j], std::max(b, 0.0));
        }
        for (std::size_t i = essential; i-- > 0;) {
            if (most(i, cap) <= t) {
                out = true;  // the rest cannot lift it above the threshold
                break;
            }
            move_to(i, d);
            if (at[i] == d) {
                part[order[i]] = cur[i]->score();
                present[order[i]] = 1;
            }
        }
        if (!out) {
            double acc = 0.0;
            for (std::size_t j = 0; j < m; ++j) {
                if (present[j]) {
                    acc += part[j];
                }
            }
            ++scored;
            bool entered = false;
            for (std::size_t k = 0; k < copies; ++k) {
                entered = queue.push(acc, d) || entered;
            }
            if (entered) {
                settle(threshold());
            }
        }
        std::fill(present.begin(), present.end(), 0);
    }
    fill_gaps(n_docs);
    if (counts != nullptr) {
        ++counts->queries;
        counts->scored += scored;
        counts->blocks += blocks;
    }
}

}  // namespace tallyrank
