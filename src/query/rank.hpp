#pragma once

// A query's top n: its scores, then the first n places of std::sort's order
// (query/select.hpp). rank() runs a batch; rank_query() is the step per
// query that tallyrank.arrays shares.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "query/score.hpp"
#include "query/select.hpp"

namespace tallyrank {

/// The first n places of `s` over `n_docs` documents (or columns): their
/// numbers and scores. `top_n` is working space, one per thread.
inline void rank_query(const QueryScores& s, std::size_t n_docs, std::size_t n, TopN& top_n,
                       std::vector<std::uint32_t>& out, std::vector<double>& out_score) {
    top_n.run(Listed{s.doc.data(), s.score.data(), s.doc.size(), n_docs, s.fill_score}, n, out,
              out_score);
}

/// The best n documents of each query, as numbers, and their scores if asked
/// (std::out_of_range when n exceeds N). `what` names the request in a
/// refusal for want of memory.
std::vector<std::vector<std::uint32_t>> rank(const std::vector<std::vector<QueryTerm>>& queries,
                                             std::size_t n_docs, std::size_t n,
                                             std::vector<std::vector<double>>* scores,
                                             const char* what);

}  // namespace tallyrank
