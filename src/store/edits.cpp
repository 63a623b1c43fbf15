/*
 * Builds a new corpus from an old one, sharing the segments that need no change. Additions are
 * appended in order, with the merge policy applied after each; deletions check the whole list of
 * numbers before rewriting anything. Both leave at least one segment, an empty one if no documents
 * remain. Deletion also derives the new count of distinct terms, which spares a walk over the
 * result.
 */
#include "store/edits.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "store/merge.hpp"

namespace tallyrank {

Corpus with_documents(const Corpus& corpus,
                      const std::vector<std::shared_ptr<const Segment>>& added,
                      const MergePolicy& policy) {
    std::vector<std::shared_ptr<const Segment>> segments;
    for (const auto& s : corpus.segments()) {
        if (s->docs() > 0) {
            segments.push_back(s);
        }
    }
    for (const auto& s : added) {
        if (s->docs() > 0) {
            segments.push_back(s);
            // Merging after each addition lets the policy see the result of the earlier merges.
            segments = apply_merges(policy, std::move(segments));
        }
    }
    if (segments.empty()) {
        segments.push_back(SegmentBuilder().finish());
    }
    return Corpus(std::move(segments));
}

Corpus without_documents(const Corpus& corpus, const std::vector<std::uint64_t>& numbers,
                         std::size_t threads) {
    const std::size_t docs = corpus.docs();
    std::vector<bool> seen(docs, false);
    for (const std::uint64_t d : numbers) {
        if (d >= docs) {
            throw std::out_of_range("document " + std::to_string(d) + " is not among the " +
                                    std::to_string(docs) + " documents");
        }
        if (seen[d]) {
            throw std::invalid_argument("document " + std::to_string(d) + " is given twice");
        }
        // Marks are by corpus-wide number; the loop over segments turns them into local ones by
        // adding first.
        seen[d] = true;
    }
    // each segment that loses documents is written again without them; the
    // distinct terms are those before less the vanished ones no other
    // segment holds
    const std::size_t terms_before = corpus.terms();
    std::vector<std::shared_ptr<const Segment>> segments;
    std::vector<std::string> vanished;
    for (std::size_t s = 0; s < corpus.segments().size(); ++s) {
        const auto& segment = corpus.segments()[s];
        const std::size_t first = corpus.first_doc(s);
        std::vector<bool> dropped(segment->docs(), false);
        bool any = false;
        for (std::uint32_t d = 0; d < segment->docs(); ++d) {
            dropped[d] = seen[first + d];
            any = any || dropped[d];
        }
        if (!any) {
            segments.push_back(segment);
        } else {
            // Terms that this segment loses are gathered in vanished, across all rewritten
            // segments.
            auto rewritten = drop_documents(*segment, dropped, threads, &vanished);
            if (rewritten->docs() > 0) {
                segments.push_back(std::move(rewritten));
            }
        }
    }
    if (segments.empty()) {  // every document deleted: a model of none
        segments.push_back(SegmentBuilder().finish());
    }
    std::sort(vanished.begin(), vanished.end());
    // A term lost by two segments is listed twice but must be subtracted once.
    vanished.erase(std::unique(vanished.begin(), vanished.end()), vanished.end());
    std::size_t gone = 0;
    LexiconEntry e;
    for (const std::string& term : vanished) {
        // Looks in the resulting segments, so a term that survives in another one isn't counted as
        // gone.
        gone += std::none_of(segments.begin(), segments.end(),
                             [&](const auto& s) { return s->find(term, e); })
                    ? 1
                    : 0;
    }
    Corpus rest(std::move(segments));
    // With 10 terms before and a, a, b vanished, where b survives elsewhere, gone is 1 and 9 is
    // stored. The new corpus has its own counter, so the old one's stays.
    rest.know_terms(terms_before - gone);
    return rest;
}

}  // namespace tallyrank
