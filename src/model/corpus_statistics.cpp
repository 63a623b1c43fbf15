/*
 * Gathers the document count, lengths and mean length, viewing the lengths in place when one
 * segment holds them all and copying them in segment order otherwise.
 */
#include "model/corpus_statistics.hpp"

#include "store/stats.hpp"

namespace tallyrank {

CorpusStatistics CorpusStatistics::of(const Corpus& corpus) {
    CorpusStatistics out;
    const std::size_t n = corpus.docs();
    if (corpus.segments().size() == 1) {
        const Segment& s = *corpus.segments()[0];
        out.dl = Array<std::uint32_t>::view(s.lengths(), s.docs(), s.keeper());
    } else {
        // Segments of 2 and 3 documents give five entries, the second segment's first at index 2.
        out.dl.reserve(n);
        for (const auto& s : corpus.segments()) {
            for (std::uint32_t d = 0; d < s->docs(); ++d) {
                out.dl.push_back(s->lengths()[d]);
            }
        }
    }
    out.doc_n = n;
    out.avgdl = mean_length(total_length(corpus, n), n);
    return out;
}

}  // namespace tallyrank
