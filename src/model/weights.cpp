/*
 * Builds the rows that hold a term's documents and weights, and groups documents by length so that
 * a weight is computed once per class. The row builder makes two passes over the postings that
 * must meet the terms in the same order, since the second finds each term's row by position. Class
 * numbers link the remaining steps: they index the per-class values that a fill spreads back over
 * the documents.
 */
#include "model/weights.hpp"

#include <algorithm>
#include <memory>
#include <numeric>
#include <string>

#include "util/interrupt.hpp"
#include "util/value_index.hpp"

namespace tallyrank {

TermMap<Row> listed_rows(const Corpus& freq, std::size_t n, const Vocab& vocab,
                         const std::vector<TermId>& keys) {
    constexpr std::uint32_t none = UINT32_MAX;
    std::vector<std::uint32_t> row_of(vocab.size(), none);
    for (std::size_t r = 0; r < keys.size(); ++r) {
        row_of[keys[r]] = static_cast<std::uint32_t>(r);
    }
    // Per term of the corpus in its order, the row it fills, or none: the
    // postings are read twice, to size the rows and to fill them.
    std::vector<std::uint32_t> row_of_term;
    std::vector<std::uint32_t> length(keys.size(), 0);
    std::string last;
    freq.each_posting(
        n, [&](std::string_view term, const std::uint32_t*, const std::uint32_t*, std::size_t k) {
            // A term's postings may come in several calls in a row, so a new term is seen by its
            // changed name. The empty check lets a first term with an empty name count, as it
            // equals the initial last.
            if (row_of_term.empty() || term != last) {
                last.assign(term);
                const TermId id = vocab.find(term);
                row_of_term.push_back(id == no_term ? none : row_of[id]);
            }
            if (row_of_term.back() != none) {
                length[row_of_term.back()] += static_cast<std::uint32_t>(k);
            }
        });
    std::size_t listed = 0;
    for (const std::uint32_t l : length) {
        listed += l;
    }
    // Sized once and not resized, because the rows view raw pointers into it; keep shares its
    // ownership with them.
    auto all = std::make_shared<std::vector<std::uint32_t>>(listed);
    const std::shared_ptr<const void> keep = all;
    TermMap<Row> rows;
    rows.reserve(vocab.size(), keys.size());
    std::vector<std::uint32_t*> next(keys.size());
    std::uint32_t* at = all->data();
    for (std::size_t r = 0; r < keys.size(); ++r) {
        Row& row = rows[keys[r]];
        row.size = n;
        if (length[r] > 0) {
            row.doc = Array<std::uint32_t>::view(at, length[r], keep);
        }
        // The row's write position, which the second pass advances. Lengths 2, 0 and 3 start at
        // offsets 0, 2 and 2.
        next[r] = at;
        at += length[r];
    }
    std::size_t term = 0;
    bool first = true;
    freq.each_posting(
        n, [&](std::string_view t, const std::uint32_t* doc, const std::uint32_t*, std::size_t k) {
            if (first || t != last) {
                if (!first) {
                    ++term;
                }
                first = false;
                last.assign(t);
            }
            const std::uint32_t r = row_of_term[term];
            if (r != none) {
                std::copy(doc, doc + k, next[r]);
                next[r] += k;
            }
        });
    return rows;
}

LengthClasses length_classes(const Array<std::uint32_t>& dl, std::size_t n) {
    LengthClasses c;
    c.of_doc.resize(n);
    ValueIndex class_of;  // keyed: lengths are input
    InterruptPoll poll;
    for (std::size_t i = 0; i < n; ++i) {
        poll(8);
        // first_doc can be indexed by class only if new values are numbered from 0 in order of
        // arrival. Lengths 5, 3, 5 then give of_doc 0, 1, 0 and first_doc 0, 1.
        const auto [number, fresh] = class_of.insert(dl[i]);
        if (fresh) {
            c.first_doc.push_back(i);
        }
        c.of_doc[i] = number;
    }
    return c;
}

Fill fill_of(const LengthClasses& lengths, const std::vector<double>& by_class) {
    Fill fill;
    bool uniform = true;
    for (double w : by_class) {
        uniform = uniform && same_bits(w, by_class.front());
    }
    if (uniform) {
        // With no classes there are no documents, so uniform is still true and front() must not be
        // called.
        fill.value = by_class.empty() ? 0.0 : by_class.front();
        return fill;
    }
    std::vector<double> by_doc(lengths.of_doc.size());
    for (std::size_t i = 0; i < by_doc.size(); ++i) {
        by_doc[i] = by_class[lengths.of_doc[i]];
    }
    fill.by_doc = std::make_shared<const Array<double>>(std::move(by_doc));
    return fill;
}

bool adds_nothing(const Row& row) {
    // A listed document counts as a contribution here even if its weight is zero.
    if (!row.doc.empty()) {
        return false;
    }
    if (row.fill.by_doc) {
        return std::all_of(row.fill.by_doc->begin(), row.fill.by_doc->end(),
                           [](double x) { return x == 0.0; });
    }
    return row.fill.value == 0.0;
}

}  // namespace tallyrank
