#pragma once

// The documents of a model, `freq`: segments in order, documents numbered
// across them (the first segment's from 0, the next one's after them). Every
// segment is immutable and shared: a copy of a model, a weight table built
// from these documents, or an index file being written keeps them as they are.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "store/segment.hpp"
#include "store/terms.hpp"

namespace tallyrank {

class Corpus {
public:
    Corpus() = default;
    explicit Corpus(std::vector<std::shared_ptr<const Segment>> segments);

    std::size_t docs() const { return docs_; }
    const std::vector<std::shared_ptr<const Segment>>& segments() const { return segments_; }
    /// The number of the first document of segment s.
    std::size_t first_doc(std::size_t s) const { return first_[s]; }

    /// The postings of `term` among the first `n` documents, ascending, with
    /// their counts (either may be null).
    void postings(std::string_view term, std::size_t n, std::vector<std::uint32_t>* doc,
                  std::vector<std::uint32_t>* count) const;

    /// Calls f(term, doc, count) for every posting among the first `n`
    /// documents: term by term in byte order (a term in several segments
    /// once, its documents ascending).
    void each_posting(std::size_t n,
                      const std::function<void(std::string_view, const std::uint32_t*,
                                               const std::uint32_t*, std::size_t)>& f) const;

    /// Every distinct term, in byte order, with its document frequency among
    /// the first `n` documents (terms with none there left out).
    void each_term(std::size_t n,
                   const std::function<void(std::string_view, std::uint64_t)>& f) const;

    /// Distinct terms over the segments: walked once, then known to every
    /// copy of this corpus.
    std::size_t terms() const;
    /// Sets what terms() gives, where a change knows it without a walk.
    void know_terms(std::size_t n) const { terms_->store(n); }

    /// Postings in the whole corpus: the sum of every term's document frequency.
    std::uint64_t postings_count() const;

    /// The term's entry in each segment, null where a segment lacks it;
    /// false when none has it.
    bool find(std::string_view term, std::vector<LexiconEntry>& entries,
              std::vector<const LexiconEntry*>& held) const;

    /// The segments' terms together, in byte order.
    class Walk {
    public:
        explicit Walk(const Corpus& corpus);
        /// The next term and its entry in each segment (null where it lacks
        /// it); false after the last.
        bool next(std::string& term, std::vector<const LexiconEntry*>& held);

    private:
        std::vector<Lexicon::Walker> walkers_;
        std::vector<LexiconEntry> entries_;
        std::vector<LexiconEntry> current_;
        std::vector<bool> live_;
    };

private:
    std::vector<std::shared_ptr<const Segment>> segments_;
    std::vector<std::size_t> first_;
    std::size_t docs_ = 0;
    static constexpr std::size_t unknown = SIZE_MAX;
    std::shared_ptr<std::atomic<std::size_t>> terms_ =
        std::make_shared<std::atomic<std::size_t>>(unknown);
};

}  // namespace tallyrank
