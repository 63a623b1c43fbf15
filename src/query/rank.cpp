/*
 * Answers a batch of queries one after another: refuses sizes it cannot serve before allocating,
 * then scores each query and selects its first n places, reusing one set of buffers throughout.
 */
#include "query/rank.hpp"

#include <stdexcept>

#include "util/describe.hpp"
#include "util/interrupt.hpp"
#include "util/memory.hpp"

namespace tallyrank {

std::vector<std::vector<std::uint32_t>> rank(const std::vector<std::vector<QueryTerm>>& queries,
                                             std::size_t n_docs, std::size_t n,
                                             std::vector<std::vector<double>>* scores,
                                             const char* what) {
    if (n > n_docs) {
        throw TooManyPlaces();
    }
    // Summed in double, so huge sizes cannot wrap around to a small total.
    memory::check_fits(what, Scorer::working_bytes(n_docs, queries, false) +
                                 static_cast<double>(n_docs) * memory::top_n_per_document +
                                 static_cast<double>(n) * memory::top_n_per_place +
                                 static_cast<double>(queries.size()) * static_cast<double>(n) *
                                     memory::top_n_per_result());
    // The last number is n_docs - 1, so 4294967296 documents still pass; testing for zero first
    // keeps 0 - 1 from wrapping to SIZE_MAX and throwing.
    if (n_docs > 0 && n_docs - 1 > UINT32_MAX) {
        throw std::length_error("doc_n exceeds the largest document number");
    }
    Scorer scorer(n_docs);
    QueryScores qs;
    TopN top_n;
    std::vector<std::vector<std::uint32_t>> out(queries.size());
    std::vector<double> top;
    InterruptPoll poll;
    for (std::size_t q = 0; q < queries.size(); ++q) {
        poll(64 + queries[q].size());
        scorer.score(queries[q], qs);
        poll(qs.doc.size());
        rank_query(qs, n_docs, n, top_n, out[q], top);
        if (scores != nullptr) {
            // Copied, since the next query reuses top; appended, so entries already in scores stay
            // ahead.
            scores->push_back(top);
        }
    }
    return out;
}

}  // namespace tallyrank
