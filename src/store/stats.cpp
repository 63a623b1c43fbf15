/*
 * Computes the document count, total length and document frequencies of a corpus prefix, and
 * combines such results from several parts. Statistics::of takes its length from total_length.
 * merge starts from the sums of totals, then adds the terms and frequencies that totals leaves
 * out.
 */
#include "store/stats.hpp"

#include <algorithm>

namespace tallyrank {

std::uint64_t total_length(const Corpus& corpus, std::size_t n) {
    std::uint64_t length = 0;
    std::size_t left = n;
    for (const auto& segment : corpus.segments()) {
        const std::size_t take = std::min<std::size_t>(left, segment->docs());
        // A segment wholly inside the prefix gives its stored sum; a cut one is summed document by
        // document. With n = 5 over segments of 3 and 4, take is 3, then 2.
        if (take == segment->docs()) {
            length += segment->total_length();
        } else {
            for (std::size_t d = 0; d < take; ++d) {
                length += segment->lengths()[d];
            }
        }
        left -= take;
    }
    return length;
}

Statistics Statistics::of(const Corpus& corpus, std::size_t n) {
    Statistics s;
    s.docs = n;
    s.length = total_length(corpus, n);
    corpus.each_term(n, [&](std::string_view term, std::uint64_t df) {
        s.terms.push_back(term);
        s.df.push_back(static_cast<double>(df));
    });
    return s;
}

Statistics totals(const std::vector<Statistics>& parts) {
    Statistics s;
    for (const auto& p : parts) {
        s.docs += p.docs;
        s.length += p.length;
    }
    return s;
}

MergedStatistics merge(const std::vector<Statistics>& parts) {
    MergedStatistics out;
    Statistics& g = out.global;
    g = totals(parts);
    Vocab terms;
    for (const auto& p : parts) {
        out.index.emplace_back(p.terms.size());
        for (std::size_t t = 0; t < p.terms.size(); ++t) {
            const TermId id = terms.intern(p.terms.term(t));
            // Ids are dense, so an id equal to the size of df is new. Parts {a, b} and {b, c} give
            // index {0, 1} and {1, 2}.
            if (id == g.df.size()) {
                g.df.push_back(0.0);
                g.terms.push_back(p.terms.term(t));
            }
            g.df[id] += p.df[t];
            out.index.back()[t] = id;
        }
    }
    return out;
}

}  // namespace tallyrank
