#include "model/corpus_statistics.hpp"

namespace tallyrank {

CorpusStatistics CorpusStatistics::of(const Corpus& corpus) {
    CorpusStatistics out;
    const std::size_t n = corpus.docs();
    std::uint64_t total = 0;
    if (corpus.segments().size() == 1) {
        const Segment& s = *corpus.segments()[0];
        out.dl = Array<std::uint32_t>::view(s.lengths(), s.docs(), s.keeper());
        total = s.total_length();
    } else {
        out.dl.reserve(n);
        for (const auto& s : corpus.segments()) {
            for (std::uint32_t d = 0; d < s->docs(); ++d) {
                out.dl.push_back(s->lengths()[d]);
            }
            total += s->total_length();
        }
    }
    out.doc_n = n;
    out.avgdl = n > 0 ? static_cast<double>(total) / static_cast<double>(n) : 0.0;
    return out;
}

}  // namespace tallyrank
