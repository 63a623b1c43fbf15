#pragma once

// Scoring: a query's terms, accumulation over their postings, and the shared
// score of the documents that hold no query term.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "store/rows.hpp"
#include "store/terms.hpp"
#include "store/tokens.hpp"

namespace tallyrank {

/// A query token found in tf, with the IDF it is scored with.
struct QueryTerm {
    const Row* row;
    double idf;
};

/// One query's scores: the listed documents, ascending, with their own, and
/// `fill_score` for every other document (the sum of the fills times IDF).
struct QueryScores {
    double fill_score = 0.0;
    std::vector<std::uint32_t> doc;
    std::vector<double> score;

    /// All `n` scores in document order.
    void dense(std::size_t n, std::vector<double>& out) const;
};

/// The tokens of each query that tf knows, with their IDF (0.0 where idf
/// has none). Every row a query uses must cover the `n` documents (else
/// std::invalid_argument).
std::vector<std::vector<QueryTerm>> query_terms(const Vocab& terms, const TermMap<Row>& tf,
                                                const TermMap<double>& idf, std::size_t n,
                                                const TokenLists& queries);

/// Whether the queries hold a token that tf knows and idf does not, while
/// there are documents: `add_missing_idf` would add to idf.
bool lacks_idf(const Vocab& terms, const TermMap<Row>& tf, const TermMap<double>& idf,
               std::size_t n, const TokenLists& queries);

/// Adds 0.0 to idf for each such token, in query and token order, after
/// checking the rows as query_terms does (so a failing query adds nothing).
void add_missing_idf(const Vocab& terms, const TermMap<Row>& tf, TermMap<double>& idf,
                     std::size_t n, const TokenLists& queries);

/// Sums weight x IDF over a query's tokens in token order. A document that
/// holds none of the listed entries of the rows gets the running sum of the
/// fills, so only listed documents are visited; a document first met at token
/// j starts from the sum of the fills before j, and catches up on the fills
/// of the tokens it skips. The documents are taken a block at a time, every
/// row's postings in the block in token order, so the sums of a block stay in
/// cache, and they come out in document order. The working space is per
/// block, not per document, and lives as long as the scorer: one per thread.
class Scorer {
public:
    explicit Scorer(std::size_t n) : n_(n) {}

    void score(const std::vector<QueryTerm>& query, QueryScores& out);

    static constexpr std::size_t block = std::size_t{1} << 15;

private:
    double catch_up(double acc, std::size_t from, std::size_t to) const;

    /// Rows whose fill differs by document: every document, every token.
    void score_dense(const std::vector<QueryTerm>& query, QueryScores& out) const;

    std::size_t n_;
    std::vector<double> fill_;
    std::vector<std::uint32_t> nonzero_;
    std::vector<std::size_t> cursor_;
    std::vector<double> acc_;             // per document of the block, 0.0 between uses
    std::vector<std::uint32_t> at_;       // tokens summed, 0 between uses
    std::vector<std::uint64_t> touched_;  // per document of the block
    std::vector<std::uint64_t> words_;    // per word of touched_
};

}  // namespace tallyrank
