#pragma once

// Top n by number with MaxScore over the postings of a query's derived
// terms, for the queries where a skipped document provably could not enter:
// every term derived, no fill (documents without a term get nothing for it),
// IDF and query weights finite. Any other query takes the exhaustive path.

#include <cstddef>
#include <vector>

#include "query/maxscore.hpp"
#include "query/score.hpp"
#include "query/top_queue.hpp"

namespace tallyrank {

/// Whether pruned_top() serves the query (never while the walk is off).
bool prunable(const std::vector<QueryTerm>& query);

/// The query's best documents of n_docs into `queue` (reset to n here),
/// finished, as select_by_number over the exhaustive scores gives them; with
/// `matching_only` only documents a term lists. The query must be prunable.
void pruned_top(const std::vector<QueryTerm>& query, std::size_t n_docs, std::size_t n,
                bool matching_only, TopQueue& queue);

/// Turns the walk on or off (off at start). Measured on synthetic corpora of
/// 100k and 1M documents it is 1.5 to 2.5 times slower than scoring every
/// posting a block at a time, cursors decoding every block (there are no
/// skip data); so the batches take it only when asked, for tests and
/// measurements.
void set_pruning(bool walk);

/// The walks this process has run and the documents they scored whole.
PruneCounts pruned_counts();

}  // namespace tallyrank
