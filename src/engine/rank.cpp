/*
 * Scores each query with one Scorer and picks its n best documents, trying the cheap selections
 * before the dense sort. The limits are checked before any working space is built. The buffers are
 * shared by all queries, so each path must overwrite what the previous query left in them.
 */
#include "engine/rank.hpp"

#include <stdexcept>
#include <utility>

#include "engine/interrupt.hpp"
#include "engine/memory.hpp"
#include "engine/select.hpp"

namespace tallyrank {

std::vector<std::vector<std::uint32_t>> rank(const std::vector<std::vector<QueryTerm>>& queries,
                                             std::size_t n_docs, std::size_t n,
                                             std::vector<std::vector<double>>* scores,
                                             const char* what) {
    if (n > n_docs) {
        throw std::out_of_range("Parameter 'n' exceeds the document length.");
    }
    memory::check_fits(what, static_cast<double>(n_docs) * memory::top_n_per_document +
                                 static_cast<double>(queries.size()) * static_cast<double>(n) *
                                     memory::top_n_per_result);
    // The largest number is n_docs - 1, so 4294967296 documents still pass; testing n_docs > 0
    // first keeps the subtraction from wrapping.
    if (n_docs > 0 && n_docs - 1 > UINT32_MAX) {
        throw std::length_error("doc_n exceeds the largest document number");
    }
    Scorer scorer(n_docs);
    QueryScores qs;
    std::vector<double> all;
    std::vector<std::uint32_t> order;
    std::vector<std::pair<double, std::uint32_t>> best;
    SparseWork work;
    std::vector<std::vector<std::uint32_t>> out(queries.size());
    std::vector<double> top;
    InterruptPoll poll;
    for (std::size_t q = 0; q < queries.size(); ++q) {
        poll(64 + queries[q].size());
        scorer.score(queries[q], qs);
        poll(qs.doc.size());
        const std::size_t listed = qs.doc.size();
        if (top_n_without_ties(qs.doc, qs.score, n_docs, qs.fill_score, n, best, out[q])) {
            // With n = 0 best may be left from an earlier query, but then the loop reads none of
            // it.
            top.clear();
            for (std::size_t i = 0; i < n; ++i) {
                top.push_back(best[i].first);
            }
        } else if (n <= listed && listed < n_docs / compressed_path_max_share &&
                   all_above(qs.score, qs.fill_score)) {
            // Needs n <= listed, so that listed documents alone fill the first n places. With 2400
            // documents the share limit is 100, so at most 99 may be listed.
            top_n_above_fill(qs.doc, qs.score, n_docs, qs.fill_score, n, work, out[q], top);
        } else {
            poll(n_docs);
            qs.dense(n_docs, all);
            top_n_dense(all, n, order, out[q]);
            top.clear();
            for (std::uint32_t i : out[q]) {
                top.push_back(all[i]);
            }
        }
        if (scores != nullptr) {
            scores->push_back(top);
        }
    }
    return out;
}

}  // namespace tallyrank
