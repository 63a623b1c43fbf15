#pragma once

// Query batches on several threads, written into caller-owned arrays: full
// score rows, or each query's top n, over all documents or a given list of
// document numbers. Every thread scores with its own working space and takes
// the next query from a shared counter, so a result never depends on the
// number of threads. The structures the queries point into are only read.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "query/score.hpp"
#include "store/terms.hpp"
#include "store/tokens.hpp"

namespace tallyrank {

namespace memory {

/// Working space of one batch thread per document, for a document list:
/// the listed documents' stamp and score by document.
constexpr double batch_thread_per_document = 12.0;
/// Working space of one batch thread per listed column: the gathered
/// column and its score.
constexpr double batch_thread_per_column = 12.0;
/// Working space of one matching_only batch thread per column: the matched
/// columns' positions, ranks and scores, and the columns' dense scores.
constexpr double batch_matching_per_column = 24.0;
/// One place of a by_number batch thread's top-n queue: a score and a number.
constexpr double queue_per_place = 16.0;
/// One full score in a result array.
constexpr double array_score = 8.0;
/// One top-n place in the result arrays, or in a thread's own: its score
/// and its number.
constexpr double array_top = 12.0;

}  // namespace memory

/// The columns of a batch: every document in order, or the given document
/// numbers (each below n_docs, repeats allowed) in their order.
struct Columns {
    std::size_t n_docs = 0;
    const std::vector<std::uint32_t>* ids = nullptr;  // null: every document

    std::size_t size() const { return ids != nullptr ? ids->size() : n_docs; }
};

/// The document number of a place left empty by BatchControl::matching_only.
constexpr std::uint32_t unmatched = UINT32_MAX;

/// How a batch runs. `keep_going`, if set, is called by the calling thread
/// between its queries, at most every `poll_every`; once it returns false the
/// batch stops after the queries in progress.
struct BatchControl {
    std::size_t threads = 1;
    /// batch_topk: only documents that a query term's row lists are ranked
    /// (for a built model, those that hold a query term); a query with fewer
    /// than n gets the rest of its places as `unmatched` and a NaN score.
    bool matching_only = false;
    /// batch_topk: equal scores by ascending document number (NaN still
    /// last) instead of std::sort's order.
    bool by_number = false;
    std::function<bool()> keep_going;
    std::chrono::milliseconds poll_every{20};
};

/// The most one thread of a batch holds besides the result: its scorer's
/// working space, a document list's, and for batch_topk (`top`) the
/// selection over the columns (with `by_number` only its n places) and the
/// n places it takes.
double batch_thread_bytes(const std::vector<std::vector<QueryTerm>>& queries,
                          const Columns& columns, bool top, std::size_t n, bool matching_only,
                          bool by_number = false);

/// Writes query q's score of column j to out[q * columns.size() + j]. Returns
/// false if stopped (the array then holds a part of the result).
bool batch_scores(const std::vector<std::vector<QueryTerm>>& queries, const Columns& columns,
                  double* out, const BatchControl& control);

/// Writes query q's i-th best column to numbers[q * n + i] (a document
/// number) and its score to scores[q * n + i]: std::sort's order of the
/// column positions under "score of a greater than score of b", NaN scores
/// last in column order, as the model's get_topk orders all documents; with
/// BatchControl::by_number, equal scores by document number.
/// std::out_of_range when n exceeds the number of columns. Returns false if
/// stopped.
bool batch_topk(const std::vector<std::vector<QueryTerm>>& queries, const Columns& columns,
                std::size_t n, double* scores, std::uint32_t* numbers, const BatchControl& control);

}  // namespace tallyrank
