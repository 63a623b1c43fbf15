/*
 * Gives one value per term, either looked up in a map by vocabulary id or worked out on demand
 * from the lexicon entries of the corpus's segments. The static makers build the derived kinds,
 * each starting from the df one. Lookup and iteration share derived_value, so both give the same
 * number, and edit turns a derived field into a map for good.
 */
#include "model/term_field.hpp"

#include <stdexcept>
#include <string>

#include "util/interrupt.hpp"

namespace tallyrank {

TermField TermField::df_of(const Corpus& corpus) {
    TermField f;
    f.kind_ = Kind::df;
    f.corpus_ = corpus;
    f.terms_ = corpus.terms();
    return f;
}

TermField TermField::idf_of(const Corpus& corpus, IdfKind rule, std::size_t n, double floor) {
    TermField f = df_of(corpus);
    f.kind_ = Kind::idf;
    f.idf_kind_ = rule;
    f.n_ = n;
    f.floor_ = floor;
    return f;
}

TermField TermField::column_of(const Corpus& corpus,
                               std::shared_ptr<const std::vector<Array<double>>> values) {
    TermField f = df_of(corpus);
    f.kind_ = Kind::column;
    f.column_ = std::move(values);
    return f;
}

double TermField::derived_value(const std::vector<const LexiconEntry*>& held) const {
    if (kind_ == Kind::column) {
        // The value comes from the first segment that holds the term; later segments are not
        // consulted. Here s indexes both the segments and the column's arrays, so the two must be
        // in the same order.
        for (std::size_t s = 0; s < held.size(); ++s) {
            if (held[s] != nullptr) {
                return (*column_)[s][held[s]->number];
            }
        }
        return 0.0;
    }
    // The segments' counts are summed before the rule is applied, since the logarithm of a sum is
    // not the sum of logarithms: 2 documents in one segment and 3 in another give df = 5.
    std::uint64_t df = 0;
    for (const LexiconEntry* e : held) {
        df += e != nullptr ? e->df : 0;
    }
    const double value = static_cast<double>(df);
    return kind_ == Kind::df ? value : idf_rule(idf_kind_)(n_, value, floor_);
}

// When the term is not found, `out` is left untouched, so callers must test the result first.
bool TermField::find(const Vocab& terms, std::string_view term, double& out) const {
    if (!derived()) {
        const TermId id = terms.find(term);
        const double* v = id == no_term ? nullptr : map_.find(id);
        if (v != nullptr) {
            out = *v;
        }
        return v != nullptr;
    }
    std::vector<LexiconEntry> entries;
    std::vector<const LexiconEntry*> held;
    if (!corpus_.find(term, entries, held)) {
        return false;
    }
    out = derived_value(held);
    return true;
}

void TermField::each(const Vocab& terms,
                     const std::function<void(std::string_view, double)>& f) const {
    InterruptPoll poll;
    if (!derived()) {
        for (const TermId t : map_.keys()) {
            f(terms.term(t), map_.at(t));
            poll(8);
        }
        return;
    }
    Corpus::Walk walk(corpus_);
    std::string term;
    std::vector<const LexiconEntry*> held;
    while (walk.next(term, held)) {
        f(term, derived_value(held));
        poll(8);
    }
}

TermMap<double>& TermField::edit(Vocab& terms) {
    if (derived()) {
        TermMap<double> map;
        // Collected in a local map because the walk still reads the corpus and rule of this field.
        // Only then is the field reset, which drops both and makes it a plain map.
        each(terms, [&](std::string_view term, double value) { map[terms.intern(term)] = value; });
        *this = TermField();
        map_ = std::move(map);
    }
    return map_;
}

}  // namespace tallyrank
