/*
 * Produces a term's weights over all documents, either from stored rows or derived from the
 * postings and a rule. In the derived case, derive collects one part per segment that holds the
 * term, plus a fill for documents that lack it, and derived_row expands the parts into an explicit
 * row. Iteration goes through derived terms first and stored rows after them, and edit uses that
 * walk to turn everything into stored rows.
 */
#include "model/tf_field.hpp"

#include <string>

#include "util/interrupt.hpp"

namespace tallyrank {

TfField TfField::derived_from(const Corpus& corpus, std::shared_ptr<const RowRule> rule) {
    TfField f;
    f.corpus_ = corpus;
    f.rule_ = std::move(rule);
    f.derived_terms_ = corpus.terms();
    return f;
}

// Refills `out` completely, so one DerivedTerm can be reused from term to term. `held` has one
// slot per segment, in the corpus's order, null where the segment lacks the term.
void TfField::derive(const std::vector<const LexiconEntry*>& held, DerivedTerm& out) const {
    const RowRule& rule = *rule_;
    out.parts.clear();
    out.size = corpus_.docs();
    // the weights by class of each segment, for a document that holds the
    // term and for one that lacks it
    std::vector<std::vector<double>> absent(held.size());
    // Worked out once per term from all its segments, and used only by the rule that has a k for
    // each term.
    double k = 0.0;
    if (rule.kind == RowRule::Kind::by_term_k) {
        k = rule.term_k.derived_value(held);
    }
    for (std::size_t s = 0; s < held.size(); ++s) {
        // Absent weights are needed for every segment, even one without the term, because its
        // documents still take the fill. That is why this step comes before the null check.
        if (rule.kind == RowRule::Kind::by_length) {
            absent[s] = rule.absent[s];
        } else if (rule.kind == RowRule::Kind::by_count) {
            absent[s].resize(rule.norm[s].size());
            for (std::size_t c = 0; c < absent[s].size(); ++c) {
                absent[s][c] = rule.count.weight(0.0, rule.norm[s][c], rule.params.data());
            }
        } else {
            absent[s].resize(rule.norm[s].size());
            for (std::size_t c = 0; c < absent[s].size(); ++c) {
                absent[s][c] = rule.weight(0.0, k, rule.norm[s][c]);
            }
        }
        if (held[s] == nullptr) {
            continue;
        }
        DerivedTerm::Part part;
        part.segment = corpus_.segments()[s].get();
        part.first_doc = corpus_.first_doc(s);
        part.entry = *held[s];
        if (rule.kind == RowRule::Kind::by_length) {
            part.present = rule.present[s];
        } else if (rule.kind == RowRule::Kind::by_count) {
            // The weight depends on each posting's count, so the part carries the function and its
            // inputs instead of ready weights. The norm and parameter pointers lead into the rule,
            // which must outlive the part.
            part.count_weight = rule.count.weight;
            part.count_bound = rule.count.bound;
            part.count_floor = rule.count.floor;
            part.norm = rule.norm[s].data();
            part.params = rule.params.data();
        } else {
            part.present.resize(rule.norm[s].size());
            for (std::size_t c = 0; c < part.present.size(); ++c) {
                // The count is fixed at 1, so documents of one class that hold the term share one
                // weight, and the postings' counts play no part later.
                part.present[c] = rule.weight(1.0, k, rule.norm[s][c]);
            }
        }
        out.parts.push_back(std::move(part));
    }
    // one fill where every class agrees to the bit, else one per document
    bool uniform = true;
    // Stays 0 when there are no classes at all, for example with no segments, and then becomes the
    // fill.
    double first = 0.0;
    bool seen = false;
    for (const auto& by_class : absent) {
        for (const double w : by_class) {
            if (!seen) {
                first = w;
                seen = true;
            }
            uniform = uniform && same_bits(w, first);
        }
    }
    out.fill = Fill();
    if (uniform) {
        out.fill.value = first;
        return;
    }
    // Expands class weights to one weight per document. With a first document of 100, document 7
    // of the segment fills slot 107 with the absent weight of its own class.
    std::vector<double> by_doc(out.size);
    for (std::size_t s = 0; s < held.size(); ++s) {
        const Segment& segment = *corpus_.segments()[s];
        const unsigned char* codes = segment.class_codes();
        for (std::uint32_t d = 0; d < segment.docs(); ++d) {
            by_doc[corpus_.first_doc(s) + d] =
                absent[s][Segment::code_at(codes, segment.code_width(), d)];
        }
    }
    out.fill.by_doc = std::make_shared<const Array<double>>(std::move(by_doc));
}

bool TfField::find(const Vocab& terms, std::string_view term, const Row*& row,
                   DerivedTerm& out) const {
    // On success, a null row means that the result is in `out`; otherwise the row points into the
    // stored map and `out` is not filled.
    row = nullptr;
    if (derived()) {
        std::vector<LexiconEntry> entries;
        std::vector<const LexiconEntry*> held;
        if (corpus_.find(term, entries, held)) {
            derive(held, out);
            return true;
        }
    }
    // Also reached in a derived field when the documents lack the term, so a stored row can still
    // answer for it.
    const TermId id = terms.find(term);
    row = id == no_term ? nullptr : rows_.find(id);
    return row != nullptr;
}

// Lists only documents that have a posting for the term; the rest are covered by the copied fill.
// Parts come in segment order, and document and weight are pushed in pairs, so the two arrays stay
// aligned.
Row derived_row(const DerivedTerm& t) {
    Row row;
    row.size = t.size;
    row.fill = t.fill;
    std::vector<std::uint32_t> doc;
    std::vector<double> weight;
    std::uint32_t d[codec::block], c[codec::block];
    for (const auto& part : t.parts) {
        const Segment& s = *part.segment;
        const unsigned char* codes = s.class_codes();
        PostingsReader r = s.postings(part.entry);
        // Postings arrive in blocks: next fills both buffers and returns how many entries it
        // wrote, with 0 ending the loop.
        for (std::size_t k; (k = r.next(d, c)) != 0;) {
            for (std::size_t e = 0; e < k; ++e) {
                const std::uint32_t cls = Segment::code_at(codes, s.code_width(), d[e]);
                // Postings number documents within their segment, so the segment's first document
                // is added: 100 + 7 gives 107. The class code lookup above needs the number
                // without that offset.
                doc.push_back(static_cast<std::uint32_t>(part.first_doc + d[e]));
                weight.push_back(
                    part.count_weight != nullptr
                        ? part.count_weight(static_cast<double>(c[e]), part.norm[cls], part.params)
                        : part.present[cls]);
            }
        }
    }
    row.doc = std::move(doc);
    row.weight = ListedWeights::encode(weight.data(), weight.size());
    return row;
}

void TfField::each(const Vocab& terms,
                   const std::function<void(std::string_view, const Row&)>& f) const {
    InterruptPoll poll;
    if (derived()) {
        Corpus::Walk walk(corpus_);
        std::string term;
        std::vector<const LexiconEntry*> held;
        DerivedTerm t;
        while (walk.next(term, held)) {
            derive(held, t);
            // Built afresh for each term and gone after the call, so the callback must copy what
            // it wants to keep.
            const Row row = derived_row(t);
            f(term, row);
            poll(16 + row.doc.size());
        }
    }
    for (const TermId id : rows_.keys()) {
        f(terms.term(id), rows_.at(id));
        poll(16);
    }
}

TermMap<Row>& TfField::edit(Vocab& terms) {
    if (derived()) {
        TermMap<Row> rows;
        // The walk yields derived terms and stored rows alike, so entries already held are carried
        // over. It must finish before the corpus and the rule are dropped below, since it reads
        // both.
        each(terms, [&](std::string_view term, const Row& row) { rows[terms.intern(term)] = row; });
        rows_ = std::move(rows);
        corpus_ = Corpus();
        rule_.reset();
        derived_terms_ = 0;
    }
    return rows_;
}

}  // namespace tallyrank
