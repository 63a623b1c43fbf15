/*
 * Presents several segments as one run of documents: a posting's global number is its number
 * within the segment plus that segment's first_. Lookups of one term ask the segments in turn,
 * while whole-corpus passes go through Walk, which merges the sorted lexicons and yields each
 * distinct term once. A limit n narrows the view to the first n documents, so postings of a
 * segment that straddles n are filtered.
 */
#include "store/corpus.hpp"

#include <algorithm>
#include <string>

#include "util/interrupt.hpp"

namespace tallyrank {

Corpus::Corpus(std::vector<std::shared_ptr<const Segment>> segments)
    : segments_(std::move(segments)) {
    // Running sums: segments of 3, 0 and 5 documents start at 0, 3 and 3, and docs_ ends at 8.
    for (const auto& s : segments_) {
        first_.push_back(docs_);
        docs_ += s->docs();
    }
}

std::size_t Corpus::terms() const {
    if (segments_.size() == 1) {
        return segments_[0]->terms();
    }
    // The counter is shared between copies, so one walk serves them all. Threads that find it
    // unknown together each walk and store the same number.
    std::size_t n = terms_->load();
    if (n != unknown) {
        return n;
    }
    n = 0;
    Walk walk(*this);
    std::string term;
    std::vector<const LexiconEntry*> held;
    InterruptPoll poll;
    while (walk.next(term, held)) {
        ++n;
        poll(8);
    }
    terms_->store(n);
    return n;
}

void Corpus::postings(std::string_view term, std::size_t n, std::vector<std::uint32_t>* doc,
                      std::vector<std::uint32_t>* count) const {
    std::uint32_t d[codec::block], c[codec::block];
    for (std::size_t s = 0; s < segments_.size() && first_[s] < n; ++s) {
        LexiconEntry e;
        if (!segments_[s]->find(term, e)) {
            continue;
        }
        PostingsReader r = segments_[s]->postings(e);
        for (std::size_t k; (k = r.next(d, c)) != 0;) {
            for (std::size_t j = 0; j < k; ++j) {
                const std::size_t global = first_[s] + d[j];
                // Documents ascend within a segment and across segments, so nothing later can be
                // below n: with first_ 100 and n 105, local 7 is 107 and ends the whole call.
                if (global >= n) {
                    return;
                }
                if (doc != nullptr) {
                    doc->push_back(static_cast<std::uint32_t>(global));
                }
                if (count != nullptr) {
                    count->push_back(c[j]);
                }
            }
        }
    }
}

bool Corpus::find(std::string_view term, std::vector<LexiconEntry>& entries,
                  std::vector<const LexiconEntry*>& held) const {
    entries.resize(segments_.size());
    // held will point into entries, which is therefore sized first; the caller must not resize
    // entries while using held.
    held.assign(segments_.size(), nullptr);
    bool any = false;
    for (std::size_t s = 0; s < segments_.size(); ++s) {
        if (segments_[s]->find(term, entries[s])) {
            held[s] = &entries[s];
            any = true;
        }
    }
    return any;
}

Corpus::Walk::Walk(const Corpus& corpus) {
    for (const auto& segment : corpus.segments()) {
        walkers_.push_back(segment->lexicon().walk());
        entries_.emplace_back();
        // Each walker stays one entry ahead, and live_ turns false once it has run out.
        live_.push_back(walkers_.back().next(entries_.back()));
    }
    current_.resize(walkers_.size());
}

bool Corpus::Walk::next(std::string& term, std::vector<const LexiconEntry*>& held) {
    std::size_t first = SIZE_MAX;
    for (std::size_t s = 0; s < walkers_.size(); ++s) {
        if (live_[s] && (first == SIZE_MAX || walkers_[s].term() < walkers_[first].term())) {
            first = s;
        }
    }
    if (first == SIZE_MAX) {
        return false;
    }
    // Copied out, because the loop below advances this walker and still compares the others with
    // the term.
    term.assign(walkers_[first].term());
    held.assign(walkers_.size(), nullptr);
    for (std::size_t s = 0; s < walkers_.size(); ++s) {
        if (live_[s] && walkers_[s].term() == term) {
            // The entry is saved before the walker reads ahead over it, so held stays valid until
            // the next call.
            current_[s] = entries_[s];
            held[s] = &current_[s];
            live_[s] = walkers_[s].next(entries_[s]);
        }
    }
    return true;
}

void Corpus::each_posting(std::size_t n,
                          const std::function<void(std::string_view, const std::uint32_t*,
                                                   const std::uint32_t*, std::size_t)>& f) const {
    Walk walk(*this);
    std::string term;
    std::vector<const LexiconEntry*> held;
    std::uint32_t d[codec::block], c[codec::block];
    InterruptPoll poll;
    while (walk.next(term, held)) {
        for (std::size_t s = 0; s < segments_.size() && first_[s] < n; ++s) {
            if (held[s] == nullptr) {
                continue;
            }
            PostingsReader r = segments_[s]->postings(*held[s]);
            for (std::size_t k; (k = r.next(d, c)) != 0;) {
                std::size_t keep = 0;
                for (std::size_t j = 0; j < k; ++j) {
                    const std::size_t global = first_[s] + d[j];
                    if (global < n) {
                        // Compacts in place: keep never exceeds j, so no unread value is
                        // overwritten. With first_ 100 and n 105, locals 1, 4, 9 leave 101, 104
                        // and keep 2.
                        d[keep] = static_cast<std::uint32_t>(global);
                        c[keep++] = c[j];
                    }
                }
                if (keep > 0) {
                    f(term, d, c, keep);
                }
                poll(k);
            }
        }
    }
}

void Corpus::each_term(std::size_t n,
                       const std::function<void(std::string_view, std::uint64_t)>& f) const {
    Walk walk(*this);
    std::string term;
    std::vector<const LexiconEntry*> held;
    std::uint32_t d[codec::block];
    InterruptPoll poll;
    while (walk.next(term, held)) {
        std::uint64_t df = 0;
        for (std::size_t s = 0; s < segments_.size() && first_[s] < n; ++s) {
            if (held[s] == nullptr) {
                continue;
            }
            // A segment wholly below n gives its df without decoding. One that straddles n is
            // counted: with 50 documents from 100 and n 120, locals below 20 count.
            if (first_[s] + segments_[s]->docs() <= n) {
                df += held[s]->df;
                continue;
            }
            PostingsReader r = segments_[s]->postings(*held[s]);
            for (std::size_t k; (k = r.next(d, nullptr)) != 0;) {
                for (std::size_t j = 0; j < k; ++j) {
                    df += first_[s] + d[j] < n ? 1 : 0;
                }
                poll(k);
            }
        }
        if (df > 0) {
            f(term, df);
        }
        poll(8);
    }
}

std::uint64_t Corpus::postings_count() const {
    std::uint64_t total = 0;
    for (const auto& s : segments_) {
        auto walk = s->lexicon().walk();
        LexiconEntry e;
        while (walk.next(e)) {
            // Segments hold different documents, so summing df counts no posting twice.
            total += e.df;
        }
    }
    return total;
}

}  // namespace tallyrank
