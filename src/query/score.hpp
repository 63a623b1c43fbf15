#pragma once

// Scoring: a query's terms, accumulation over their postings, and the shared
// score of the documents that hold no query term.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "store/rows.hpp"
#include "store/segment.hpp"
#include "store/terms.hpp"
#include "store/tokens.hpp"

namespace tallyrank {

/// A query term whose weights follow from the postings (a model's derived
/// tf): in each segment that holds it, its postings and the weight of a
/// document that holds it, by the document's length class; and the fill.
/// A weight of a count model: of the term's count in a document, the
/// document's length norm and the model's parameters.
using CountWeight = double (*)(double count, double norm, const double* params);
/// A count model's bound of its weight over the counts from 1 to `count` at
/// the norms norm[lo..hi] (a block's length classes): never below such a
/// weight that is a number; +inf where it knows none.
using CountBound = double (*)(const double* norm, std::uint32_t lo, std::uint32_t hi, double count,
                              const double* params);
/// A count model's floor of its weight over every count from 1 at the norms
/// norm[lo..hi]: never above such a weight that is a number; -inf where it
/// knows none.
using CountFloor = double (*)(const double* norm, std::uint32_t lo, std::uint32_t hi,
                              const double* params);

/// A count model's weight rule, as its class gives it (model/registry.hpp).
struct CountRule {
    CountWeight weight = nullptr;
    CountBound bound = nullptr;
    CountFloor floor = nullptr;
};

struct DerivedTerm {
    struct Part {
        const Segment* segment = nullptr;
        std::size_t first_doc = 0;
        LexiconEntry entry;
        std::vector<double> present;  // by length class of the segment
        // or, for a count model, per posting: count_weight(count, norm[class], params)
        CountWeight count_weight = nullptr;
        CountBound count_bound = nullptr;
        CountFloor count_floor = nullptr;
        const double* norm = nullptr;
        const double* params = nullptr;

        /// An upper bound of the weight of every posting of this part whose
        /// document's length class is in [lo, hi] and whose count is at most
        /// `max_count` (a PostingCursor block's extremes): never below such a
        /// weight that is a number; +inf where the rule gives none. A weight
        /// per class is its own bound; a count model's comes from its rule.
        double bound(std::uint32_t lo, std::uint32_t hi, std::uint32_t max_count) const;
    };
    std::vector<Part> parts;
    std::size_t size = 0;  // documents
    Fill fill;
};

/// A query token found in tf, with the IDF it is scored with: an explicit
/// row, or else a derived one. A weighted query scores a document
/// `weight * (row weight * idf)` for the token.
struct QueryTerm {
    const Row* row;
    double idf;
    const DerivedTerm* derived = nullptr;
    double weight = 1.0;
};

/// A batch's query terms, and the derived terms they point to.
struct QueryPlan {
    std::vector<std::vector<QueryTerm>> queries;
    std::deque<DerivedTerm> derived;
};

/// One query's scores: the listed documents, ascending, with their own, and
/// `fill_score` for every other document (the sum of the fills times IDF).
struct QueryScores {
    double fill_score = 0.0;
    std::vector<std::uint32_t> doc;
    std::vector<double> score;
    /// Set where a fill differs by document: every document is listed, and
    /// `matched` holds those the rows list (when the scorer was asked for it).
    bool every_document = false;
    std::vector<std::uint32_t> matched;

    /// All `n` scores in document order.
    void dense(std::size_t n, std::vector<double>& out) const;
};

/// Sums weight x IDF over a query's tokens in token order. A document that
/// holds none of the listed entries of the rows gets the running sum of the
/// fills, so only listed documents are visited; a document first met at token
/// j starts from the sum of the fills before j, and catches up on the fills
/// of the tokens it skips. The documents are taken a block at a time, every
/// row's postings in the block in token order, so the sums of a block (32 KB) stay in
/// the first-level cache, and they come out in document order. A derived term's postings
/// are decoded a posting block at a time and added as they come, each
/// weight looked up by length class (a count model's, for small counts, by
/// count and class, each computed once). The working space is per
/// block, not per document, and lives as long as the scorer: one per thread.
class Scorer {
public:
    explicit Scorer(std::size_t n);
    ~Scorer();
    Scorer(Scorer&&) noexcept;
    Scorer& operator=(Scorer&&) noexcept;

    void score(const std::vector<QueryTerm>& query, QueryScores& out);

    /// With `matched`, a query whose fills differ by document also gets the
    /// documents its rows list (QueryScores::matched).
    void want_matched(bool matched) { want_matched_ = matched; }

    static constexpr std::size_t block = std::size_t{1} << 12;

    /// The most a scorer over `n` documents holds while it scores `queries`,
    /// one after another: its block's sums, counts and bits, a listed
    /// document and its score per document, the rows it may decode (kept per
    /// place in the query, each as long as the longest it has held), and
    /// with `matched` the matched documents, taken from every posting.
    static double working_bytes(std::size_t n, const std::vector<std::vector<QueryTerm>>& queries,
                                bool matched);

private:
    struct Walk;
    struct CountTable;

    /// The query with every derived term decoded into a row of the scorer's
    /// own (for score_dense).
    const std::vector<QueryTerm>& rows_of(const std::vector<QueryTerm>& query);
    /// Starts `w` over the listed entries or postings of `t`.
    void start(Walk& w, const QueryTerm& t);
    /// Adds the postings of `w` (token j) below `end` to the block's sums.
    void add_block(Walk& w, const QueryTerm& t, std::size_t j, std::size_t start, std::size_t end,
                   bool fills, std::uint64_t& near);
    /// The table of a count model's weights in the segment of `part`.
    CountTable& table_of(const DerivedTerm::Part& part);
    double catch_up(double acc, std::size_t from, std::size_t to) const;

    /// Rows whose fill differs by document: every document, every token.
    void score_dense(const std::vector<QueryTerm>& query, QueryScores& out) const;

    std::size_t n_;
    bool want_matched_ = false;
    std::vector<QueryTerm> query_;  // the query as scored
    std::vector<Row> rows_;         // decoded derived terms
    std::vector<std::vector<std::uint32_t>> doc_;
    std::vector<std::vector<double>> weight_;
    std::vector<double> fill_;
    std::vector<std::uint32_t> nonzero_;
    std::vector<double> acc_;             // per document of the block, 0.0 between uses
    std::vector<std::uint32_t> at_;       // tokens summed, 0 between uses
    std::vector<std::uint64_t> touched_;  // per document of the block
    std::vector<Walk> walks_;
    std::vector<std::unique_ptr<CountTable>> tables_;
    std::vector<double> gathered_;  // a posting block's weights
};

}  // namespace tallyrank
