#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "pickle_file.hpp"
#include "rows.hpp"
#include "terms.hpp"
#include "tokens.hpp"

namespace tallyrank {

/// `freq`: for every document its distinct terms and how often each occurs.
struct Occurrences {
    std::vector<std::size_t> start{0};  // document i is [start[i], start[i + 1])
    std::vector<TermId> term;
    std::vector<std::uint32_t> count;

    std::size_t docs() const { return start.size() - 1; }
    void clear() {
        start.assign(1, 0);
        term.clear();
        count.clear();
    }
};

/// For every term, the documents below some count that hold it, ascending.
struct Postings {
    std::vector<std::size_t> start;  // term t is doc[start[t], start[t + 1])
    std::vector<std::uint32_t> doc;
};

/// Documents grouped by length: weights depend on a document only through it.
struct LengthClasses {
    std::vector<std::uint32_t> of_doc;
    std::vector<std::size_t> first_doc;  // one document of each class
};

using TopK = std::pair<std::vector<std::vector<double>>, std::vector<std::vector<std::uint32_t>>>;

/// Corpus statistics, the base IDF rule and the queries every model shares.
class Base {
public:
    Base();
    Base(const Base& other);
    Base& operator=(const Base& other);
    virtual ~Base();

    void init(const TokenLists& corpus);
    void set_idf();

    std::vector<std::vector<double>> get_scores(const TokenLists& queries);
    TopK get_topk(const TokenLists& queries, std::size_t n);
    std::vector<std::vector<py::str>> get_topk_docs(const TokenLists& queries, const TextList& docs,
                                                    std::size_t n);

    void save_corpus(const std::string& filepath, const TextList& corpus) const;
    py::list load_corpus(const std::string& filepath) const;

    virtual void set_tf(double k, double b);
    virtual void set_model(const TokenLists& corpus, double k, double b);
    virtual void save_model(const std::string& filepath);
    virtual void load_model(const std::string& filepath);

    // Python views of the statistics; an assignment replaces the whole field.
    py::list read_dl() const;
    py::dict read_df() const { return to_py(terms, df); }
    py::dict read_idf() const { return to_py(terms, idf); }
    py::dict read_tf() const;
    py::list read_freq() const;
    void assign_dl(std::vector<std::uint32_t> values) { dl = std::move(values); }
    void assign_df(const OrderedMap<double>& values);
    void assign_idf(const OrderedMap<double>& values);
    void assign_tf(WeightRows rows);
    void assign_freq(const CountLists& docs);

    std::size_t* doc_n;
    double avgdl = 0.0;
    std::vector<std::uint32_t> dl;
    Vocab terms;  // the terms of df, idf, tf, freq and the models' own maps
    TermMap<double> df;
    TermMap<double> idf;
    TermMap<Row> tf;
    Occurrences freq;

protected:
    std::size_t compacted_size_ = 0;  // vocabulary size after the last compaction

    /// Term maps of a model beyond Base's own, kept in step with `terms`.
    virtual std::vector<TermMap<double>*> own_term_maps() { return {}; }

    /// Drops the terms that no map or document holds any more, once the
    /// vocabulary has doubled since it was last compacted: replacing fields
    /// with other terms (loads, assignments, init) would otherwise grow it
    /// without bound.
    void compact_terms();

    /// Forgets every statistic, IDF and weight, and the terms: a build starts
    /// from nothing. A model with term maps of its own clears them with it.
    void clear_model();

    /// Fails unless `what` covers every document that a weight reads.
    void require_documents(std::size_t have, const char* what) const;

    Postings postings() const;
    LengthClasses length_classes() const;

    /// Length normalisation of a document: (1 - b) + b dl / avgdl.
    static double length_norm(double b, std::uint32_t length, double avgdl) {
        return b * static_cast<double>(length) / avgdl + (1 - b);
    }

    /// `weight(i)` for one document of each length class.
    template <class Weight>
    static std::vector<double> per_class(const LengthClasses& lengths, Weight weight);

    /// The fill of a rule given per length class: one value if all agree.
    static Fill fill_of(const LengthClasses& lengths, const std::vector<double>& by_class);

    /// One row per term of df: `present(i)` where document i holds the term,
    /// the fill elsewhere.
    template <class Present>
    void set_rows(const Postings& postings, Present present, const Fill& fill);

    /// The row of term t: `present(i)` where document i holds it, the fill
    /// elsewhere.
    template <class Present>
    void set_row(TermId t, const Postings& postings, Present present, const Fill& fill);

    /// One row per term of df for a weight `weight(x, i)` of the occurrence
    /// indicator x that depends on document i only through its length.
    template <class Weight>
    void set_rows_by_length(Weight weight);

    /// The keys of a model file: the model's parameters, then the statistics.
    std::vector<FileKey> with_statistics(std::vector<FileKey> keys, bool with_avgdl);
};

template <class Weight>
std::vector<double> Base::per_class(const LengthClasses& lengths, Weight weight) {
    std::vector<double> out;
    out.reserve(lengths.first_doc.size());
    for (std::size_t doc : lengths.first_doc) {
        out.push_back(weight(doc));
    }
    return out;
}

template <class Present>
void Base::set_row(TermId t, const Postings& postings, Present present, const Fill& fill) {
    Row& row = tf[t];
    row.size = *doc_n;
    row.fill = fill;
    row.doc.assign(postings.doc.begin() + static_cast<std::ptrdiff_t>(postings.start[t]),
                   postings.doc.begin() + static_cast<std::ptrdiff_t>(postings.start[t + 1]));
    row.val.resize(row.doc.size());
    for (std::size_t j = 0; j < row.doc.size(); ++j) {
        row.val[j] = present(row.doc[j]);
    }
}

template <class Present>
void Base::set_rows(const Postings& postings, Present present, const Fill& fill) {
    for (TermId t : df.keys()) {
        set_row(t, postings, present, fill);
    }
}

template <class Weight>
void Base::set_rows_by_length(Weight weight) {
    const LengthClasses lengths = length_classes();
    const Postings docs = postings();
    const auto present = per_class(lengths, [&](std::size_t i) { return weight(1.0, i); });
    const auto absent = per_class(lengths, [&](std::size_t i) { return weight(0.0, i); });
    set_rows(docs, [&](std::size_t i) { return present[lengths.of_doc[i]]; },
             fill_of(lengths, absent));
}

}  // namespace tallyrank
