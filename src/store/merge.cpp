/*
 * Rewrites segments into new ones, with documents dropped, renumbered or joined. Both rewrite
 * paths first build a table from old to new document numbers with renumbered, then pass every
 * term's postings through it and hand the surviving ones to a SegmentWriter in term order. A
 * single segment goes through rewrite, which may split the lexicon among threads that each encode
 * runs of their own before the writer takes them in sequence; several segments are walked
 * together, term by term. DocumentStream feeds new documents to a SegmentBuilder and collects the
 * segments it finishes.
 */
#include "store/merge.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "store/corpus.hpp"
#include "util/interrupt.hpp"
#include "util/threads.hpp"

namespace tallyrank {

namespace {

// Never a real number: renumbered throws before it would hand out UINT32_MAX.
constexpr std::uint32_t gone = UINT32_MAX;

/// The numbers of s's documents once those with a true bit in `dropped`
/// (empty for none) are gone: `gone` for those, `next` on for the others,
/// whose lengths go to `lengths`.
std::vector<std::uint32_t> renumbered(const Segment& s, const std::vector<bool>& dropped,
                                      std::uint64_t& next, std::vector<std::uint32_t>& lengths) {
    std::vector<std::uint32_t> number(s.docs());
    for (std::uint32_t d = 0; d < s.docs(); ++d) {
        if (!dropped.empty() && dropped[d]) {
            number[d] = gone;
            continue;
        }
        // `next` carries on from call to call, so the limit holds for all the parts of a merge
        // together.
        if (next >= UINT32_MAX) {
            throw std::length_error("a segment holds at most 2**32 - 1 documents");
        }
        number[d] = static_cast<std::uint32_t>(next++);
        lengths.push_back(s.lengths()[d]);
    }
    return number;
}

/// Walks the terms of blocks [first, end) of s's lexicon and calls
/// keep(term, doc, count, n) for each with documents left, renumbered in
/// place as they are decoded, and `vanish(term)` for each without;
/// `poll(work)` between blocks. Returns the first and last terms walked.
template <class Keep, class Vanish, class Poll>
std::pair<std::string, std::string> drop_in_blocks(const Segment& s,
                                                   const std::vector<std::uint32_t>& number,
                                                   std::uint64_t first, std::uint64_t end,
                                                   Keep&& keep, Vanish&& vanish, Poll&& poll) {
    std::vector<std::uint32_t> doc, count;
    LexiconEntry e;
    std::pair<std::string, std::string> walked;
    // The last block may be short: with 20 terms and end 2, this is 20 and not 32.
    const std::uint64_t last_term = std::min(end * LexiconWriter::block, s.terms());
    Lexicon::Walker walk(s.lexicon(), first);
    while (walk.number() < last_term && walk.next(e)) {
        if (e.number == first * LexiconWriter::block) {
            walked.first = walk.term();
        }
        // The buffers only grow, and are reused from term to term. The block beyond df leaves room
        // for a whole decoded block after the entries already kept.
        if (doc.size() < e.df + codec::block) {
            doc.resize(e.df + codec::block);
            count.resize(e.df + codec::block);
        }
        PostingsReader r = s.postings(e);
        std::size_t kept = 0;
        for (std::size_t k; (k = r.next(doc.data() + kept, count.data() + kept)) != 0;) {
            const std::size_t stop = kept + k;
            // Compacts in place without a branch: each entry is written at `kept`, which moves on
            // only if the document stays, so a dropped one is overwritten by the next. Documents
            // 3, 4, 5 renumbered 3, gone, 4 leave 3, 4 and kept = 2. As kept never passes j, no
            // unread entry is overwritten. The next block is then decoded right after the kept
            // ones.
            for (std::size_t j = kept; j < stop; ++j) {
                const std::uint32_t to = number[doc[j]];
                doc[kept] = to;
                count[kept] = count[j];
                kept += to != gone ? 1 : 0;
            }
            poll(k);
        }
        if (kept != 0) {
            keep(walk.term(), doc.data(), count.data(), kept);
        } else {
            vanish(walk.term());
        }
        poll(8);
    }
    walked.second = walk.term();
    return walked;
}

/// Thrown in a thread that stops because another has failed.
struct Stopped {};

/// A run of terms encoded apart from the writer, for it to take in order.
struct EncodedRun {
    std::string terms;  // one after another
    // Where each term ends in `terms`: "ab" and "c" give 2 and 3, so term(1) is the byte from 2 to
    // 3.
    std::vector<std::size_t> term_end;
    std::vector<std::uint64_t> df;
    std::vector<std::uint64_t> length;
    std::vector<unsigned char> postings;

    void add(std::string_view term, const std::uint32_t* doc, const std::uint32_t* count,
             std::size_t n) {
        terms.append(term);
        term_end.push_back(terms.size());
        df.push_back(n);
        const std::size_t before = postings.size();
        encode_postings(postings, doc, count, n);
        length.push_back(postings.size() - before);
    }
    // A view into `terms`, which a later add may move.
    std::string_view term(std::size_t i) const {
        const std::size_t from = i == 0 ? 0 : term_end[i - 1];
        return std::string_view(terms).substr(from, term_end[i] - from);
    }
};

/// Postings bytes below which one thread rewrites a segment.
constexpr std::uint64_t parallel_postings = std::uint64_t{1} << 20;

/// drop_documents, written by `out`. A large segment's lexicon is cut into
/// runs of blocks of about equal postings, rewritten on `threads` threads at
/// once (the calling thread, which polls for Ctrl-C, among them) and taken
/// by the writer in order.
std::shared_ptr<const Segment> rewrite(const Segment& s, const std::vector<bool>& dropped,
                                       SegmentWriter out, std::size_t threads,
                                       std::vector<std::string>* vanished) {
    std::vector<std::uint32_t> lengths;
    lengths.reserve(s.docs());
    std::uint64_t next_number = 0;
    const std::vector<std::uint32_t> number = renumbered(s, dropped, next_number, lengths);
    InterruptPoll poll;
    poll(s.docs());
    const Lexicon& lexicon = s.lexicon();
    const std::uint64_t blocks = lexicon.blocks();
    // where each block's postings start, and the postings' end
    std::vector<std::uint64_t> at(blocks + 1, 0);
    // With one thread or one block `at` stays all zero, so total is 0 and the single-threaded path
    // is taken.
    if (threads > 1 && blocks > 1) {
        const unsigned char* begin;
        const unsigned char* end;
        for (std::uint64_t b = 0; b < blocks; ++b) {
            at[b] = lexicon.open_block(b, begin, end);
        }
        LexiconEntry e;
        // The blocks give only where postings start, so the end comes from decoding the last block
        // up to its last term.
        Lexicon::Walker last(lexicon, blocks - 1);
        while (last.next(e)) {
            at[blocks] = e.postings_end;
        }
    }
    // a thread for each quarter of the threshold's bytes at most
    const std::uint64_t total = at[blocks];
    // A quarter of the threshold is 2**18 bytes: a total of 2**20 allows at most 5 threads.
    threads = static_cast<std::size_t>(
        std::min<std::uint64_t>(threads, total / (parallel_postings / 4) + 1));
    if (threads <= 1 || total < parallel_postings) {
        drop_in_blocks(
            s, number, 0, blocks,
            [&](std::string_view term, const std::uint32_t* doc, const std::uint32_t* count,
                std::size_t n) { out.add(term, doc, count, n); },
            [&](std::string_view term) {
                if (vanished != nullptr) {
                    vanished->emplace_back(term);
                }
            },
            poll);
        return out.finish(std::move(lengths));
    }
    // run t: blocks [cut[t], cut[t + 1]), about equal bytes, a few runs a
    // thread taken as each thread comes free
    const std::size_t goal_runs = 4 * threads;
    std::vector<std::uint64_t> cut{0};
    // Each search starts one past the last cut, so cuts strictly ascend and no run is empty; large
    // blocks simply give fewer runs. In small numbers, with 8 runs aimed at and `at` 0, 350, 420,
    // 800, the goals are 100, 200 and so on: the first cuts at block 1, the second at block 2, and
    // the third finds no block before the end, which leaves 3 runs.
    for (std::size_t t = 1; t < goal_runs; ++t) {
        const std::uint64_t goal = total / goal_runs * t;
        const auto b = static_cast<std::uint64_t>(
            std::lower_bound(at.begin() + static_cast<std::ptrdiff_t>(cut.back()) + 1,
                             at.begin() + static_cast<std::ptrdiff_t>(blocks), goal) -
            at.begin());
        if (b < blocks) {
            cut.push_back(b);
        }
    }
    cut.push_back(blocks);
    const std::size_t runs = cut.size() - 1;
    std::vector<EncodedRun> run(runs);
    std::vector<std::vector<std::string>> run_vanished(runs);
    std::vector<std::pair<std::string, std::string>> walked(runs);  // for the order across runs
    // Hands out the runs: fetch_add gives each index to one thread only.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    // Writes only to the slots of run t and reads `number` and `at`, which no longer change, so
    // the threads need no lock.
    auto one_run = [&](std::size_t t, bool caller) {
        const std::uint64_t bytes = at[cut[t + 1]] - at[cut[t]];
        // Room for the old size and a sixteenth more, 1,700 bytes for 1,600, to spare the vector
        // most regrowth.
        run[t].postings.reserve(bytes + (bytes >> 4));
        std::size_t since = 0;
        walked[t] = drop_in_blocks(
            s, number, cut[t], cut[t + 1],
            [&](std::string_view term, const std::uint32_t* doc, const std::uint32_t* count,
                std::size_t n) { run[t].add(term, doc, count, n); },
            [&](std::string_view term) {
                if (vanished != nullptr) {
                    run_vanished[t].emplace_back(term);
                }
            },
            [&](std::size_t work) {
                // `poll` is a single object shared by reference, so only the calling thread may
                // touch it.
                if (caller) {
                    poll(work);
                }
                since += work;
                // Looks at the flag once per 65,536 units of work, so that the other threads end
                // soon after a failure without reading it at every step.
                if (since >= (std::size_t{1} << 16)) {
                    since = 0;
                    if (stop.load(std::memory_order_relaxed)) {
                        throw Stopped{};
                    }
                }
            });
    };
    run_threads(threads, stop, [&](bool caller) {
        try {
            for (std::size_t t; !stop.load() && (t = next.fetch_add(1)) < runs;) {
                one_run(t, caller);
            }
        } catch (const Stopped&) {  // another thread's error ends this one
        }
    });
    // A run's walker starts with no term before it, so the order across each boundary is compared
    // here. Every run has at least one block, so both ends are set.
    for (std::size_t t = 1; t < runs; ++t) {
        if (walked[t].first <= walked[t - 1].second) {
            throw Corrupt("lexicon: terms out of order or listed twice");
        }
    }
    // Joined in run order, the vanished terms come out in term order, as on the single-threaded
    // path.
    for (std::size_t t = 0; t < runs && vanished != nullptr; ++t) {
        for (std::string& term : run_vanished[t]) {
            vanished->push_back(std::move(term));
        }
    }
    // A run's terms are announced with their document counts and lengths, then its bytes follow in
    // one piece. Going through the runs in order keeps terms and postings in step.
    for (EncodedRun& r : run) {
        for (std::size_t i = 0; i < r.df.size(); ++i) {
            out.add_encoded(r.term(i), r.df[i], r.length[i]);
        }
        out.append_encoded(std::move(r.postings));
        poll(r.df.size());
    }
    return out.finish(std::move(lengths));
}

}  // namespace

std::shared_ptr<const Segment> drop_documents(const Segment& s, const std::vector<bool>& dropped,
                                              std::size_t threads,
                                              std::vector<std::string>* vanished) {
    return rewrite(s, dropped, SegmentWriter(), threads, vanished);
}

std::shared_ptr<const Segment> merge_segments(
    const std::vector<std::shared_ptr<const Segment>>& parts,
    const std::vector<std::vector<bool>>& dropped, int out_fd, int spill_fd) {
    static const std::vector<bool> none;
    // A lone segment needs no joint walk. It is rewritten even with nothing dropped.
    if (parts.size() == 1) {
        return rewrite(*parts[0], dropped.empty() ? none : dropped[0],
                       out_fd >= 0 ? SegmentWriter(out_fd, spill_fd) : SegmentWriter(), 1, nullptr);
    }
    // each part's documents renumbered: after the parts before, less the dropped
    std::vector<std::vector<std::uint32_t>> number(parts.size());
    std::vector<std::uint32_t> lengths;
    std::uint64_t next = 0;
    InterruptPoll poll;
    // Numbers and lengths run on from part to part: if the first part has 3 documents and loses
    // the middle one, its numbers are 0, gone, 1, and the second part starts at 2.
    for (std::size_t p = 0; p < parts.size(); ++p) {
        number[p] = renumbered(*parts[p], p < dropped.size() ? dropped[p] : none, next, lengths);
        poll(parts[p]->docs());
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
        // Parts are taken in order, and each part's new numbers lie above those of the parts
        // before, so `doc` comes out ascending without a sort, as the gap encoding needs.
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
        // A term whose documents were all dropped is left out of the new segment.
        if (!doc.empty()) {
            out.add(term, doc.data(), count.data(), doc.size());
        }
        poll(8);
    }
    return out.finish(std::move(lengths));
}

void DocumentStream::add(const TokenLists& docs) {
    // Maps the batch's term ids to the builder's once per vocabulary entry, so the token loop
    // looks up no strings.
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
        // The 1 lets empty documents count as work too.
        poll(1 + docs.length(d));
    }
}

// Does nothing without pending documents, so no empty segment is written. done_docs_ takes over
// the count, which docs() adds to that of the segment being built.
void DocumentStream::spill(int fd) {
    if (current_->docs() == 0) {
        return;
    }
    const auto built = current_->finish();
    done_docs_ += built->docs();
    done_.push_back(write_segment(fd, *built));
}

std::vector<std::shared_ptr<const Segment>> DocumentStream::take() {
    // A stream that never got a document still yields one, empty, segment; after a spill with
    // nothing added since, no empty one is appended.
    if (current_->docs() > 0 || done_.empty()) {
        done_.push_back(current_->finish());
    }
    done_docs_ = 0;
    return std::move(done_);
}

}  // namespace tallyrank
