#include "store/corpus.hpp"

#include <algorithm>
#include <string>

#include "util/interrupt.hpp"

namespace tallyrank {

Corpus::Corpus(std::vector<std::shared_ptr<const Segment>> segments)
    : segments_(std::move(segments)) {
    for (const auto& s : segments_) {
        first_.push_back(docs_);
        docs_ += s->docs();
    }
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

namespace {

/// The segments' lexicons walked together in byte order.
class MergedWalk {
public:
    explicit MergedWalk(const std::vector<std::shared_ptr<const Segment>>& segments) {
        for (std::size_t s = 0; s < segments.size(); ++s) {
            walkers_.push_back(segments[s]->lexicon().walk());
            entries_.emplace_back();
            live_.push_back(walkers_.back().next(entries_.back()));
        }
    }

    /// The next term and, per segment, whether it holds it (then its entry).
    bool next(std::string& term, std::vector<const LexiconEntry*>& held) {
        std::size_t first = SIZE_MAX;
        for (std::size_t s = 0; s < walkers_.size(); ++s) {
            if (live_[s] && (first == SIZE_MAX || walkers_[s].term() < walkers_[first].term())) {
                first = s;
            }
        }
        if (first == SIZE_MAX) {
            return false;
        }
        term.assign(walkers_[first].term());
        held.assign(walkers_.size(), nullptr);
        for (std::size_t s = 0; s < walkers_.size(); ++s) {
            if (live_[s] && walkers_[s].term() == term) {
                current_.resize(walkers_.size());
                current_[s] = entries_[s];
                held[s] = &current_[s];
                live_[s] = walkers_[s].next(entries_[s]);
            }
        }
        return true;
    }

private:
    std::vector<Lexicon::Walker> walkers_;
    std::vector<LexiconEntry> entries_;
    std::vector<LexiconEntry> current_;
    std::vector<bool> live_;
};

}  // namespace

void Corpus::each_posting(std::size_t n,
                          const std::function<void(std::string_view, const std::uint32_t*,
                                                   const std::uint32_t*, std::size_t)>& f) const {
    MergedWalk walk(segments_);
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
    MergedWalk walk(segments_);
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
            total += e.df;
        }
    }
    return total;
}

}  // namespace tallyrank
