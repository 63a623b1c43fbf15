#include "store/merge.hpp"

#include <string>

#include "store/corpus.hpp"
#include "util/interrupt.hpp"

namespace tallyrank {

std::shared_ptr<const Segment> merge_segments(
    const std::vector<std::shared_ptr<const Segment>>& parts,
    const std::vector<std::vector<bool>>& dropped, int out_fd, int spill_fd) {
    // each part's documents renumbered: after the parts before, less the dropped
    constexpr std::uint32_t gone = UINT32_MAX;
    std::vector<std::vector<std::uint32_t>> number(parts.size());
    std::vector<std::uint32_t> lengths;
    std::uint64_t next = 0;
    InterruptPoll poll;
    for (std::size_t p = 0; p < parts.size(); ++p) {
        const Segment& s = *parts[p];
        const bool drops = p < dropped.size() && !dropped[p].empty();
        number[p].resize(s.docs());
        for (std::uint32_t d = 0; d < s.docs(); ++d) {
            if (drops && dropped[p][d]) {
                number[p][d] = gone;
                continue;
            }
            if (next >= UINT32_MAX) {
                throw std::length_error("a segment holds at most 2**32 - 1 documents");
            }
            number[p][d] = static_cast<std::uint32_t>(next++);
            lengths.push_back(s.lengths()[d]);
        }
        poll(s.docs());
    }
    SegmentWriter out = out_fd >= 0 ? SegmentWriter(out_fd, spill_fd) : SegmentWriter();
    Corpus::Walk walk{Corpus(parts)};
    std::string term;
    std::vector<const LexiconEntry*> held;
    std::vector<std::uint32_t> doc, count;
    std::uint32_t d[codec::block], c[codec::block];
    while (walk.next(term, held)) {
        doc.clear();
        count.clear();
        for (std::size_t p = 0; p < parts.size(); ++p) {
            if (held[p] == nullptr) {
                continue;
            }
            PostingsReader r = parts[p]->postings(*held[p]);
            for (std::size_t k; (k = r.next(d, c)) != 0;) {
                for (std::size_t j = 0; j < k; ++j) {
                    const std::uint32_t to = number[p][d[j]];
                    if (to != gone) {
                        doc.push_back(to);
                        count.push_back(c[j]);
                    }
                }
                poll(k);
            }
        }
        if (!doc.empty()) {
            out.add(term, doc.data(), count.data(), doc.size());
        }
        poll(8);
    }
    return out.finish(std::move(lengths));
}

void DocumentStream::add(const TokenLists& docs) {
    std::vector<TermId> id_of(docs.vocab.size());
    for (TermId local = 0; local < id_of.size(); ++local) {
        id_of[local] = current_->intern(docs.vocab.term(local));
    }
    InterruptPoll poll;
    for (std::size_t d = 0; d < docs.size(); ++d) {
        for (const TermId* t = docs.begin(d); t != docs.end(d); ++t) {
            current_->token(id_of[*t]);
        }
        current_->end();
        poll(1 + docs.length(d));
    }
}

void DocumentStream::spill(int fd) {
    if (current_->docs() == 0) {
        return;
    }
    const auto built = current_->finish();
    done_docs_ += built->docs();
    done_.push_back(write_segment(fd, *built));
}

std::vector<std::shared_ptr<const Segment>> DocumentStream::take() {
    if (current_->docs() > 0 || done_.empty()) {
        done_.push_back(current_->finish());
    }
    done_docs_ = 0;
    return std::move(done_);
}

}  // namespace tallyrank
