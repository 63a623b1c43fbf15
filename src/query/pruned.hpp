#pragma once

// Top n by number with MaxScore over the postings of a query's derived
// terms, for the queries where a skipped document provably could not enter:
// every term derived, no fill (documents without a term get nothing for it),
// IDF and query weights finite. Any other query takes the exhaustive path.

#include <cstddef>
#include <optional>
#include <vector>

#include "query/maxscore.hpp"
#include "query/score.hpp"
#include "query/top_queue.hpp"

namespace tallyrank {

/// Whether pruned_top() serves the query's top n (of `kept` filtered
/// documents, or of all without a filter): one of derived terms without a
/// fill, taken as the mode set_pruning() chose says.
bool prunable(const std::vector<QueryTerm>& query, std::size_t n,
              std::optional<std::size_t> kept = std::nullopt);

/// The query's best documents of n_docs (of the filter's) into `queue`
/// (reset to n here), finished, as select_by_number over the exhaustive
/// scores gives them; with `matching_only` only documents a term lists. The
/// query must be prunable.
void pruned_top(const std::vector<QueryTerm>& query, std::size_t n_docs, std::size_t n,
                bool matching_only, TopQueue& queue, DocFilter filter = {});

/// When the walk serves a query it can: never, where it pays, or always.
/// It pays for a small n where one term lists many more documents than the
/// others together: that term is then looked up only for the others'
/// candidates, passing its blocks on their skip data, while scoring every
/// posting reads all of them. Elsewhere scoring every posting a block at a
/// time is faster, unless a filter keeps few documents (the walk then
/// leaps from one to the next) or many (the exhaustive path then ranks
/// each).
enum class Pruning { never, chosen, always };
void set_pruning(Pruning mode);

/// The walks this process has run and the documents they scored whole.
PruneCounts pruned_counts();

}  // namespace tallyrank
