#include "query/batch.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <stdexcept>
#include <utility>

#include "query/pruned.hpp"
#include "query/rank.hpp"
#include "query/top_queue.hpp"
#include "util/describe.hpp"
#include "util/memory.hpp"
#include "util/threads.hpp"

namespace tallyrank {

namespace {

/// One thread's working space: its scorer, and for a document list the
/// scores by document to gather the columns from.
class Worker {
public:
    Worker(const Columns& columns, const DocFilter* sorted, bool matching_only, bool by_number)
        : columns_(columns),
          sorted_(sorted),
          scorer_(columns.n_docs),
          matching_only_(matching_only),
          by_number_(by_number) {
        scorer_.want_matched(matching_only);
    }

    /// The query's scores over the columns: listed columns and a fill.
    const QueryScores& score(const std::vector<QueryTerm>& query) {
        scorer_.score(query, all_);
        if (columns_.ids == nullptr) {
            return all_;
        }
        gather();
        return columns_scores_;
    }

    /// The best n of the columns whose documents the query's rows list, in
    /// their order, then empty places.
    void select_matching(const QueryScores& s, std::size_t n, double* score_out,
                         std::uint32_t* number_out) {
        // the listed columns, or where every document is listed, the matched ones
        position_.clear();
        value_of_.clear();
        if (!all_.every_document) {
            position_.assign(s.doc.begin(), s.doc.end());
            value_of_.assign(s.score.begin(), s.score.end());
        } else {
            const std::vector<std::uint32_t>& matched = all_.matched;
            const std::size_t m = columns_.size();
            for (std::size_t j = 0; j < m; ++j) {
                const std::uint32_t d =
                    columns_.ids != nullptr ? (*columns_.ids)[j] : static_cast<std::uint32_t>(j);
                if (std::binary_search(matched.begin(), matched.end(), d)) {
                    position_.push_back(static_cast<std::uint32_t>(j));
                }
            }
            dense_.resize(m);
            write_dense(s, m, dense_.data());
            for (const std::uint32_t j : position_) {
                value_of_.push_back(dense_[j]);
            }
        }
        const std::size_t c = position_.size();
        const std::size_t take = std::min(n, c);
        if (by_number_) {
            queue_.reset(take);
            for (std::size_t i = 0; i < c; ++i) {
                queue_.push(value_of_[i], number_of(position_[i]));
            }
            write_queue(take, score_out, number_out);
        } else {
            rank_.resize(c);
            for (std::size_t i = 0; i < c; ++i) {
                rank_[i] = static_cast<std::uint32_t>(i);
            }
            top_n_.run(Listed{rank_.data(), value_of_.data(), c, c, 0.0}, take, top_, top_score_);
            for (std::size_t i = 0; i < take; ++i) {
                score_out[i] = top_score_[i];
                number_out[i] = number_of(position_[top_[i]]);
            }
        }
        for (std::size_t i = take; i < n; ++i) {
            score_out[i] = std::numeric_limits<double>::quiet_NaN();
            number_out[i] = unmatched;
        }
    }

    bool matching_only() const { return matching_only_; }

    /// The best n by number with skipping, where the query allows it, over
    /// every document or the columns' (sorted: the filter); returns whether
    /// it did.
    bool select_pruned(const std::vector<QueryTerm>& query, std::size_t n, double* score_out,
                       std::uint32_t* number_out) {
        if (!by_number_) {
            return false;
        }
        DocFilter filter;
        if (columns_.ids != nullptr) {
            if (sorted_ == nullptr || !prunable(query, n, sorted_->size)) {
                return false;
            }
            filter = *sorted_;
        } else if (!prunable(query, n)) {
            return false;
        }
        pruned_top(query, columns_.n_docs, n, matching_only_, queue_, filter);
        const std::vector<Scored>& top = queue_.members();
        for (std::size_t i = 0; i < n; ++i) {
            score_out[i] = i < top.size() ? top[i].score : std::numeric_limits<double>::quiet_NaN();
            number_out[i] = i < top.size() ? top[i].doc : unmatched;
        }
        return true;
    }

    /// The best n by number over the filter's documents (sorted_, repeats
    /// kept) from the query's scores over every document: each listed
    /// document the filter holds, once for each time it holds it, then unless
    /// matching_only the filter's other documents at the fill, ascending,
    /// only as many as can enter. Matching_only leaves the places past those
    /// it found empty.
    void select_filtered(const std::vector<QueryTerm>& query, std::size_t n, double* score_out,
                         std::uint32_t* number_out) {
        scorer_.score(query, all_);
        const DocFilter& f = *sorted_;
        const std::uint32_t* const keep = f.doc;
        const std::uint32_t* const keep_end = f.doc + f.size;
        // with every document listed, matching_only ranks the matched ones
        const bool by_matched = matching_only_ && all_.every_document;
        const std::vector<std::uint32_t>& docs = by_matched ? all_.matched : all_.doc;
        queue_.reset(n);
        std::size_t pushed = 0;
        const std::uint32_t* at = keep;  // where the next search starts
        for (std::size_t e = 0; e < docs.size() && at != keep_end; ++e) {
            const std::uint32_t d = docs[e];
            const double score = by_matched ? all_.score[d] : all_.score[e];
            if (f.bits != nullptr) {
                if ((f.bits[d >> 6] >> (d & 63) & 1) == 0) {
                    continue;
                }
                if (!f.repeats) {  // held once: no search
                    queue_.push(score, d);
                    ++pushed;
                    continue;
                }
            }
            at = leap(at, keep_end, d);
            for (; at != keep_end && *at == d; ++at) {
                queue_.push(score, d);
                ++pushed;
            }
        }
        if (!matching_only_) {
            std::size_t e = 0;
            std::size_t taken = 0;
            const std::vector<std::uint32_t>& listed = all_.doc;
            for (const std::uint32_t* k = keep; k != keep_end && taken < n; ++k) {
                while (e < listed.size() && listed[e] < *k) {
                    ++e;
                }
                if (e < listed.size() && listed[e] == *k) {
                    continue;
                }
                if (!queue_.push(all_.fill_score, *k)) {
                    break;  // later numbers at the same score cannot enter either
                }
                ++taken;
                ++pushed;
            }
        }
        write_queue(std::min(n, pushed), score_out, number_out);
        for (std::size_t i = std::min(n, pushed); i < n; ++i) {
            score_out[i] = std::numeric_limits<double>::quiet_NaN();
            number_out[i] = unmatched;
        }
    }

    bool filtered() const { return sorted_ != nullptr; }

    /// All m scores of `s` in order into `row`.
    static void write_dense(const QueryScores& s, std::size_t m, double* row) {
        std::fill(row, row + m, s.fill_score);
        for (std::size_t e = 0; e < s.doc.size(); ++e) {
            row[s.doc[e]] = s.score[e];
        }
    }

    /// The best n columns of `s` (over m columns) into the two arrays, as
    /// rank() selects them over all documents.
    void select(const QueryScores& s, std::size_t m, std::size_t n, double* score_out,
                std::uint32_t* number_out) {
        if (by_number_) {
            select_by_number(s, m, n, score_out, number_out);
            return;
        }
        rank_query(s, m, n, top_n_, top_, top_score_);
        std::copy(top_score_.begin(), top_score_.end(), score_out);
        for (std::size_t i = 0; i < n; ++i) {
            number_out[i] = columns_.ids != nullptr ? (*columns_.ids)[top_[i]] : top_[i];
        }
    }

private:
    /// The first of [from, to) (ascending) not below d: doubling steps, then
    /// a binary search within the last.
    static const std::uint32_t* leap(const std::uint32_t* from, const std::uint32_t* to,
                                     std::uint32_t d) {
        std::size_t step = 1;
        const std::uint32_t* lo = from;
        while (lo != to && *lo < d) {
            const std::uint32_t* hi = static_cast<std::size_t>(to - lo) > step ? lo + step : to;
            if (hi == to || *hi >= d) {
                return std::lower_bound(lo + 1, hi, d);
            }
            lo = hi + 1;
            step *= 2;
        }
        return lo;
    }

    std::uint32_t number_of(std::uint32_t column) const {
        return columns_.ids != nullptr ? (*columns_.ids)[column] : column;
    }

    /// The best n documents by score, equal scores by document number, NaN
    /// last (a filter goes through select_filtered).
    void select_by_number(const QueryScores& s, std::size_t m, std::size_t n, double* score_out,
                          std::uint32_t* number_out) {
        tallyrank::select_by_number(
            Listed{s.doc.data(), s.score.data(), s.doc.size(), m, s.fill_score}, n, queue_,
            score_out, number_out);
    }

    /// The queue's `take` members, best first, into the two arrays.
    void write_queue(std::size_t take, double* score_out, std::uint32_t* number_out) {
        queue_.finish();
        const std::vector<Scored>& top = queue_.members();
        for (std::size_t i = 0; i < take; ++i) {
            score_out[i] = top[i].score;
            number_out[i] = top[i].doc;
        }
    }

    /// The listed documents' scores by document, then the columns in order.
    void gather() {
        const std::size_t n_docs = columns_.n_docs;
        if (stamp_.size() != n_docs) {
            stamp_.assign(n_docs, 0);
            value_.resize(n_docs);
        }
        if (++query_id_ == 0) {
            std::fill(stamp_.begin(), stamp_.end(), 0);
            query_id_ = 1;
        }
        for (std::size_t e = 0; e < all_.doc.size(); ++e) {
            stamp_[all_.doc[e]] = query_id_;
            value_[all_.doc[e]] = all_.score[e];
        }
        QueryScores& out = columns_scores_;
        const std::vector<std::uint32_t>& ids = *columns_.ids;
        out.fill_score = all_.fill_score;
        out.doc.clear();
        out.score.clear();
        out.doc.reserve(ids.size());
        out.score.reserve(ids.size());
        for (std::size_t j = 0; j < ids.size(); ++j) {
            const std::uint32_t d = ids[j];
            if (stamp_[d] == query_id_) {
                out.doc.push_back(static_cast<std::uint32_t>(j));
                out.score.push_back(value_[d]);
            }
        }
    }

    const Columns& columns_;
    const DocFilter* sorted_;  // the columns' numbers ascending, or null
    Scorer scorer_;
    bool matching_only_;
    bool by_number_;
    TopQueue queue_;
    std::vector<std::uint32_t> position_, rank_;
    std::vector<double> value_of_, dense_;
    QueryScores all_, columns_scores_;
    std::vector<std::uint32_t> stamp_;
    std::vector<double> value_;
    std::uint32_t query_id_ = 0;
    TopN top_n_;
    std::vector<double> top_score_;
    std::vector<std::uint32_t> top_;
};

/// Runs do_query(worker, q) for every query on `control.threads` threads
/// (the calling thread among them), each with a Worker of its own. The first
/// error stops the others and is thrown once all have ended. Returns false
/// if keep_going stopped the batch.
template <class DoQuery>
bool run(std::size_t count, const Columns& columns, const BatchControl& control, DoQuery do_query,
         const DocFilter* sorted = nullptr) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    bool stopped = false;  // by the calling thread only
    const std::size_t threads = std::max<std::size_t>(1, std::min(control.threads, count));
    run_threads(threads, stop, [&](bool caller) {
        Worker worker(columns, sorted, control.matching_only, control.by_number);
        auto last_poll = std::chrono::steady_clock::now();
        while (!stop.load(std::memory_order_relaxed)) {
            if (caller && control.keep_going) {
                const auto now = std::chrono::steady_clock::now();
                if (now - last_poll >= control.poll_every) {
                    last_poll = now;
                    if (!control.keep_going()) {
                        stopped = true;
                        stop.store(true);
                        break;
                    }
                }
            }
            const std::size_t q = next.fetch_add(1, std::memory_order_relaxed);
            if (q >= count) {
                break;
            }
            do_query(worker, q);
        }
    });
    return !stopped;
}

/// Documents and columns are numbered with 32 bits.
void check_numbers(const Columns& columns) {
    const std::size_t m = columns.size();
    if ((columns.n_docs > 0 && columns.n_docs - 1 > UINT32_MAX) || (m > 0 && m - 1 > UINT32_MAX)) {
        throw std::length_error("doc_n exceeds the largest document number");
    }
}

}  // namespace

double batch_thread_bytes(const std::vector<std::vector<QueryTerm>>& queries,
                          const Columns& columns, bool top, std::size_t n, bool matching_only,
                          bool by_number) {
    const auto docs = static_cast<double>(columns.n_docs);
    const auto m = static_cast<double>(columns.size());
    double bytes = Scorer::working_bytes(columns.n_docs, queries, top && matching_only);
    if (columns.ids != nullptr) {
        bytes += docs * memory::batch_thread_per_document + m * memory::batch_thread_per_column;
    }
    if (top && by_number) {
        bytes += static_cast<double>(n) * (memory::queue_per_place + memory::array_top);
        if (matching_only) {
            bytes += m * memory::batch_matching_per_column;
        }
    } else if (top) {
        bytes += m * memory::top_n_per_document +
                 static_cast<double>(n) * (memory::top_n_per_place + memory::array_top);
        if (matching_only) {
            bytes += m * memory::batch_matching_per_column;
        }
    }
    return bytes;
}

bool batch_scores(const std::vector<std::vector<QueryTerm>>& queries, const Columns& columns,
                  double* out, const BatchControl& control) {
    const std::size_t m = columns.size();
    if (columns.ids != nullptr) {
        check_numbers(columns);
    }
    return run(queries.size(), columns, control, [&](Worker& worker, std::size_t q) {
        Worker::write_dense(worker.score(queries[q]), m, out + q * m);
    });
}

bool batch_topk(const std::vector<std::vector<QueryTerm>>& queries, const Columns& columns,
                std::size_t n, double* scores, std::uint32_t* numbers,
                const BatchControl& control) {
    const std::size_t m = columns.size();
    if (n > m) {
        throw TooManyPlaces();
    }
    check_numbers(columns);
    // by number, a filter for the walk and the selection: the columns'
    // numbers ascending and a bit per document
    std::vector<std::uint32_t> sorted;
    std::vector<std::uint64_t> bits;
    DocFilter filter;
    if (control.by_number && columns.ids != nullptr) {
        const std::vector<std::uint32_t>* ids = columns.ids;
        if (!std::is_sorted(ids->begin(), ids->end())) {
            sorted = *ids;
            std::sort(sorted.begin(), sorted.end());
            ids = &sorted;
        }
        if (m * 32 >= columns.n_docs) {  // no larger than the list itself; else only leaps
            bits.assign((columns.n_docs + 63) / 64, 0);
            for (const std::uint32_t d : *ids) {
                bits[d >> 6] |= std::uint64_t{1} << (d & 63);
            }
        }
        static const std::uint32_t none = 0;  // an empty filter is still one
        filter = {ids->empty() ? &none : ids->data(), ids->size(),
                  bits.empty() ? nullptr : bits.data(),
                  std::adjacent_find(ids->begin(), ids->end()) != ids->end()};
    }
    return run(
        queries.size(), columns, control,
        [&](Worker& worker, std::size_t q) {
            if (worker.select_pruned(queries[q], n, scores + q * n, numbers + q * n)) {
                return;
            }
            if (worker.filtered()) {
                worker.select_filtered(queries[q], n, scores + q * n, numbers + q * n);
                return;
            }
            const QueryScores& s = worker.score(queries[q]);
            if (worker.matching_only()) {
                worker.select_matching(s, n, scores + q * n, numbers + q * n);
            } else {
                worker.select(s, m, n, scores + q * n, numbers + q * n);
            }
        },
        filter.doc != nullptr ? &filter : nullptr);
}

}  // namespace tallyrank
