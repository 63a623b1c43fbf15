#pragma once

// Corpus statistics as weights read them: the number of documents, their
// total length and each term's document frequency. One provider answers
// for a model's own segments or for several parts (shards) merged; models,
// index files and shards read them from here.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/corpus.hpp"

namespace tallyrank {

/// Terms back to back, in order: read in one piece, looked up never.
struct TermList {
    std::string bytes;
    std::vector<std::size_t> end;

    std::size_t size() const { return end.size(); }
    std::string_view term(std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : end[i - 1];
        return std::string_view(bytes).substr(begin, end[i] - begin);
    }
    void push_back(std::string_view t) {
        bytes.append(t);
        end.push_back(bytes.size());
    }
};

/// The number of documents, their total length, and every term's document
/// frequency, terms in order of first sight.
struct Statistics {
    std::uint64_t docs = 0;
    std::uint64_t length = 0;
    TermList terms;
    std::vector<double> df;  // one per term

    /// Of the first `n` documents of a corpus's segments, terms in byte order.
    static Statistics of(const Corpus& corpus, std::size_t n);
};

/// The total length of the first `n` documents of a corpus's segments.
std::uint64_t total_length(const Corpus& corpus, std::size_t n);

/// The mean length of `docs` documents of total length `length` (avgdl); 0
/// without documents.
inline double mean_length(std::uint64_t length, std::uint64_t docs) {
    return docs > 0 ? static_cast<double>(length) / static_cast<double>(docs) : 0.0;
}

/// The parts' numbers of documents and total lengths summed; no terms.
Statistics totals(const std::vector<Statistics>& parts);

/// The statistics of the parts together, and for each part where its own
/// terms stand in them.
struct MergedStatistics {
    Statistics global;
    std::vector<std::vector<std::uint32_t>> index;  // per part, per own term
};

/// The statistics of the parts' corpora concatenated in order: the sums,
/// terms in order of first sight across the parts.
MergedStatistics merge(const std::vector<Statistics>& parts);

}  // namespace tallyrank
