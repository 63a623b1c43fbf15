#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/corpus_statistics.hpp"
#include "model/documents.hpp"
#include "model/fields.hpp"
#include "model/term_field.hpp"
#include "model/term_fields.hpp"
#include "model/tf_field.hpp"
#include "model/weights.hpp"
#include "store/corpus.hpp"
#include "store/rows.hpp"
#include "store/terms.hpp"
#include "store/tokens.hpp"
#include "util/guard.hpp"
#include "util/interrupt.hpp"

namespace tallyrank {

using TopK = std::pair<std::vector<std::vector<double>>, std::vector<std::vector<std::uint32_t>>>;

/// What every model shares: its parts (the corpus statistics, the documents
/// with their merge policy, the term fields and the use guard), the base IDF
/// rule, the queries, additions and deletions. The parts are bases, so that a
/// class's weights read avgdl, dl or df by name. A copy is a model of its
/// own, not in use; a move takes the parts.
class Base : public CorpusStatistics, public Documents, public TermFields {
public:
    Base() = default;
    Base(const Base& other) = default;
    Base(Base&& other) = default;
    Base& operator=(const Base& other) = default;
    Base& operator=(Base&& other) = default;
    virtual ~Base();

    /// Builds the statistics aside and replaces the old ones at the end, so
    /// an interrupted build leaves them as they were.
    void init(const TokenLists& corpus);
    /// Takes the corpus as the model's documents with its statistics (dl,
    /// avgdl, df, doc_n), as init does.
    void adopt_corpus(Corpus corpus);
    void set_idf();
    /// The base IDF rule: ln(N + 1) - ln(df + 0.5), number 1 in files.
    static double idf_of(std::size_t n, double df, double floor);
    static constexpr IdfKind base_idf = 1;

    // Queries read the model only; a query token that tf knows and idf lacks
    // scores with IDF 0.0, and `add_query_idf` adds that entry to idf.

    /// The tokens of each query that tf knows, with their IDF (0.0 where idf
    /// has none). Every row a query uses must cover the documents (else
    /// std::invalid_argument). With `threads` above 1 the terms of a large
    /// batch are looked up on that many threads (the calling one among them).
    QueryPlan plan(const TokenLists& queries, std::size_t threads = 1) const;
    std::vector<std::vector<double>> get_scores(const TokenLists& queries) const;
    TopK get_topk(const TokenLists& queries, std::size_t n) const;
    /// The document numbers of get_topk, without their scores.
    std::vector<std::vector<std::uint32_t>> get_topk_numbers(const TokenLists& queries,
                                                             std::size_t n) const;
    /// Whether `add_query_idf` would add anything.
    bool query_lacks_idf(const TokenLists& queries) const;
    /// Adds the idf entries of 0.0 the queries use (once there are documents).
    void add_query_idf(const TokenLists& queries);

    virtual void set_tf(double k, double b);
    virtual void set_model(TokenLists corpus, double k, double b);
    /// The fields of the model's file, in order; none for Base, which keeps
    /// no file.
    virtual std::vector<FileKey> key_row() { return {}; }

    /// Every field made anew from `corpus` as set_model makes them with the
    /// model's parameters (BM25T's k, eps, max_iter and the like as they
    /// stand). A Base has no weights to make: std::invalid_argument.
    virtual void rebuild(Corpus corpus);

    // What a class's weights need of the whole corpus, for models that hold
    // a part of it (shards): each class answers for itself.

    /// Beyond the number of documents, their total length and each term's df.
    struct Needs {
        bool every_df = false;        // the IDF reads every term's df (a floor from their mean)
        bool term_parameter = false;  // a parameter per term from sums over its documents
    };
    virtual Needs needs() const { return {}; }
    /// The class's own IDF over df and doc_n as they stand; `every_df`, when
    /// needs() asks for it, holds every term's df of the whole corpus, the
    /// terms in byte order.
    virtual void set_own_idf(const std::vector<double>* every_df);
    /// The class's own weights, with its parameters as they stand.
    virtual void set_own_tf();
    /// For a per-term parameter: the sums continued over this model's
    /// documents in order from `starts`, one per term of df (a map) in its
    /// order.
    virtual std::vector<double> term_sums(std::vector<double> starts) const;
    /// For a per-term parameter: the weights from the whole corpus's sums,
    /// one per term of df in its order, as a build derives them from the
    /// segments where `derive` (a term of df that they lack keeps a row
    /// where its fill adds to scores), else a row for every term of df.
    virtual void set_tf_from_sums(const std::vector<double>& sums, bool derive);
    /// A class's parameter per term as a term field of its own (index files
    /// hold it), and its weight given that parameter: none by default.
    virtual TermField* term_parameter() { return nullptr; }
    virtual RowRule::Weight term_weight() const { return nullptr; }

    /// The rule of derived rows that the class's set_tf makes from the
    /// parameters and avgdl as they stand over freq's segments, made aside
    /// (the model is left as it is); null for a rule with a parameter per
    /// term, or where set_tf fails. Index files hold the tables of a rule
    /// only where this gives other ones.
    std::shared_ptr<const RowRule> rule_as_set();

    /// Appends documents (segments of them) and rebuilds; the segments are
    /// merged as they grow by `merge_policy`, the small into the larger.
    void add_documents(const std::vector<std::shared_ptr<const Segment>>& added);

    /// Removes documents (numbers below freq's count, distinct) and rebuilds;
    /// later documents are numbered down. std::out_of_range for a number
    /// past the documents, std::invalid_argument for one given twice,
    /// before anything changes. A large segment is rewritten on up to
    /// `threads` threads.
    void delete_documents(const std::vector<std::uint64_t>& numbers, std::size_t threads = 1);

    /// Drops the terms that no map or document holds any more, once the
    /// vocabulary has doubled since it was last compacted: replacing fields
    /// with other terms (loads, assignments, init) would otherwise grow it
    /// without bound.
    void compact_terms();

    /// Whether weights can follow the documents: doc_n counts them (one at
    /// least), and (unless `any_length`) dl holds their lengths.
    bool follows_documents(bool any_length) const;

    /// Reads and changes in progress; the binding holds a ReadUse or a
    /// ChangeUse for every call that reads or changes the model.
    mutable UseState use;

protected:
    /// Term fields of a model beyond Base's own, kept in step with `terms`.
    virtual std::vector<TermField*> own_term_fields() { return {}; }

    /// Whether tf can be derived from the documents: df is theirs and the
    /// weights follow them (follows_documents).
    bool derivable(bool any_length) const;

    /// The base IDF rule, or another, over df: derived where df is.
    void set_idf_by(IdfKind rule, double floor = 0.0);

    /// Fails unless `what` covers every document that a weight reads.
    void require_documents(std::size_t have, const char* what) const;

    /// A row per term of df, in df's order, listing the documents that hold
    /// it; weights and fills unset.
    TermMap<Row> listed_rows();
    LengthClasses length_classes() const;

    /// One row per term of df: `present(i)` where document i holds the term,
    /// the fill elsewhere. Rows are written aside and stored at the end.
    template <class Present>
    void set_rows(TermMap<Row> rows, Present present, const Fill& fill);

    /// Stores rows written for the terms of df.
    void store_rows(TermMap<Row>&& rows);
    /// A row per term of df: `weight(count, document)` where a document
    /// holds the term, the fill elsewhere.
    TermMap<Row> count_rows(const std::function<double(std::uint32_t, std::size_t)>& weight,
                            const Fill& fill);
    /// Stores derived rows for the terms of df (derivable), or hands the
    /// rule to rule_as_set.
    void store_derived(std::shared_ptr<const RowRule> rule);

    /// One row per term of df for a weight `weight(x, length)` of the
    /// occurrence indicator x and the document's length.
    template <class Weight>
    void set_rows_by_length(Weight weight);

    /// One row per term of df: `present` where a document holds the term,
    /// `absent` elsewhere.
    void set_rows_constant(double present, double absent);

    /// One row per term of df for a count model: `count.weight(c,
    /// norm(length), params)` of the term's count c in the document (0 where
    /// it lacks it); the rows keep the class's rule for bounds.
    template <class Norm>
    void set_rows_by_count(const CountRule& count, std::vector<double> params, Norm norm);

private:
    /// Set while rule_as_set runs: where store_derived puts the rule.
    std::shared_ptr<const RowRule>* making_rule_ = nullptr;
};

template <class Present>
void Base::set_rows(TermMap<Row> rows, Present present, const Fill& fill) {
    InterruptPoll poll;
    std::vector<double> scratch;
    BytePool pool;
    for (TermId t : rows.keys()) {
        Row& row = *rows.find(t);
        set_weights(row, present, fill, scratch, &pool);
        poll(1 + row.doc.size());
    }
    store_rows(std::move(rows));
}

template <class Weight>
void Base::set_rows_by_length(Weight weight) {
    if (making_rule_ != nullptr || derivable(false)) {
        auto rule = std::make_shared<RowRule>();
        rule->kind = RowRule::Kind::by_length;
        for (const auto& segment : freq.segments()) {
            const std::uint32_t* lengths = segment->class_lengths();
            auto& present = rule->present.emplace_back(segment->classes());
            auto& absent = rule->absent.emplace_back(segment->classes());
            for (std::uint32_t c = 0; c < segment->classes(); ++c) {
                present[c] = weight(1.0, lengths[c]);
                absent[c] = weight(0.0, lengths[c]);
            }
        }
        store_derived(std::move(rule));
        return;
    }
    const LengthClasses lengths = length_classes();
    TermMap<Row> rows = listed_rows();
    const auto present = per_class(lengths, [&](std::size_t i) { return weight(1.0, dl[i]); });
    const auto absent = per_class(lengths, [&](std::size_t i) { return weight(0.0, dl[i]); });
    set_rows(
        std::move(rows), [&](std::size_t i) { return present[lengths.of_doc[i]]; },
        fill_of(lengths, absent));
}

template <class Norm>
void Base::set_rows_by_count(const CountRule& count, std::vector<double> params, Norm norm) {
    const CountWeight weight = count.weight;
    if (making_rule_ != nullptr || derivable(false)) {
        auto rule = std::make_shared<RowRule>();
        rule->kind = RowRule::Kind::by_count;
        rule->count = count;
        rule->params = std::move(params);
        for (const auto& segment : freq.segments()) {
            const std::uint32_t* lengths = segment->class_lengths();
            auto& by_class = rule->norm.emplace_back(segment->classes());
            for (std::uint32_t c = 0; c < segment->classes(); ++c) {
                by_class[c] = norm(lengths[c]);
            }
        }
        store_derived(std::move(rule));
        return;
    }
    const LengthClasses lengths = length_classes();
    const auto norms = per_class(lengths, [&](std::size_t i) { return norm(dl[i]); });
    std::vector<double> absent(norms.size());
    for (std::size_t c = 0; c < norms.size(); ++c) {
        absent[c] = weight(0.0, norms[c], params.data());
    }
    store_rows(count_rows(
        [&](std::uint32_t count, std::size_t doc) {
            return weight(static_cast<double>(count), norms[lengths.of_doc[doc]], params.data());
        },
        fill_of(lengths, absent)));
}

}  // namespace tallyrank
