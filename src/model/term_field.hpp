#pragma once

// df, idf and BM25T's optk_set: a value per term, held as a map, or derived
// from the documents' term dictionaries. Derived, df is each term's document
// count and idf a rule of it and N; nothing is stored per term, and a model
// opened from a file reads them in place. An assignment by the caller, or an
// operation that adds or replaces single entries, turns the field into a map
// first (edit()).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "store/array.hpp"
#include "store/corpus.hpp"
#include "store/terms.hpp"

namespace tallyrank {

/// An IDF rule of a model class: idf(N, df); `floor` is what the rule of
/// Okapi puts in place of a negative value (the others have none).
using IdfRule = double (*)(std::size_t n, double df, double floor);

/// The number of an IDF rule, as files record it: Base's is 1, and a class
/// with a rule of its own gives `idf_number` beside `idf_of` in its own file
/// (model/registry.hpp checks that no two rules share one).
using IdfKind = std::uint8_t;

/// The rule of a number (model/registry.cpp: each class gives its own);
/// std::invalid_argument for a number that is none.
IdfRule idf_rule(IdfKind kind);
/// Whether `kind` is the number of an IDF rule.
bool is_idf_kind(std::uint64_t kind);

class TermField {
public:
    enum class Kind : std::uint8_t { map, df, idf, column };

    /// The document frequencies of the corpus's terms.
    static TermField df_of(const Corpus& corpus);
    /// The IDF of the corpus's terms by a rule, with N = n.
    static TermField idf_of(const Corpus& corpus, IdfKind rule, std::size_t n, double floor = 0.0);
    /// A value per term of the corpus: per segment, per term of its lexicon.
    static TermField column_of(const Corpus& corpus,
                               std::shared_ptr<const std::vector<Array<double>>> values);

    Kind kind() const { return kind_; }
    bool derived() const { return kind_ != Kind::map; }
    /// The documents a derived field follows.
    const Corpus& corpus() const { return corpus_; }
    IdfKind idf_kind() const { return idf_kind_; }
    std::size_t idf_n() const { return n_; }
    double idf_floor() const { return floor_; }
    const std::shared_ptr<const std::vector<Array<double>>>& column() const { return column_; }

    std::size_t size() const { return derived() ? terms_ : map_.size(); }

    /// The value of `term`, or false where the field has none.
    bool find(const Vocab& terms, std::string_view term, double& out) const;
    /// The value from the term's lexicon entries, one per segment (null
    /// where the segment lacks it), for a derived field.
    double derived_value(const std::vector<const LexiconEntry*>& held) const;

    /// f(term, value) for every entry, in the field's order (a derived
    /// field's: byte order of the terms).
    void each(const Vocab& terms, const std::function<void(std::string_view, double)>& f) const;

    /// The entries as a map (a derived field's terms interned into `terms`),
    /// for a change.
    TermMap<double>& edit(Vocab& terms);
    /// The map of an underived field.
    const TermMap<double>& map() const { return map_; }
    TermMap<double>& map() { return map_; }

    void clear() { *this = TermField(); }

private:
    Kind kind_ = Kind::map;
    TermMap<double> map_;
    Corpus corpus_;
    std::size_t terms_ = 0;  // distinct terms of the corpus
    IdfKind idf_kind_ = 1;   // Base's
    std::size_t n_ = 0;
    double floor_ = 0.0;
    std::shared_ptr<const std::vector<Array<double>>> column_;
};

}  // namespace tallyrank
