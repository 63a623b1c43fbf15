#pragma once

// Segments rewritten: several merged into one (their documents in order),
// and documents dropped (later ones numbered down). Adding documents to a
// model makes a segment of them; merges keep the segments few; deleting
// rewrites the segments that held the deleted documents.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/segment.hpp"
#include "store/tokens.hpp"

namespace tallyrank {

/// One segment of the documents of `parts` in order, but those with a true
/// bit in `dropped` (one vector per part, empty for none); a term left with
/// no document is gone.
/// With file descriptors the segment is written to `out` and used mapped,
/// its postings passing through `spill` (SegmentWriter).
std::shared_ptr<const Segment> merge_segments(
    const std::vector<std::shared_ptr<const Segment>>& parts,
    const std::vector<std::vector<bool>>& dropped = {}, int out = -1, int spill = -1);

/// The segment without the documents with a true bit in `dropped` (empty
/// for none), later ones numbered down; a term left with no document is
/// gone, and appended to `vanished` unless that is null. A large segment is
/// rewritten on up to `threads` threads.
std::shared_ptr<const Segment> drop_documents(const Segment& s, const std::vector<bool>& dropped,
                                              std::size_t threads = 1,
                                              std::vector<std::string>* vanished = nullptr);

/// Documents streamed into segments: the one being built in memory, and the
/// finished ones in memory or written to files and used mapped, so that a
/// corpus of any size takes the memory its caller allows.
class DocumentStream {
public:
    DocumentStream() : current_(std::make_unique<SegmentBuilder>()) {}

    /// Adds the documents, each a run of `docs`' tokens.
    void add(const TokenLists& docs);
    std::size_t docs() const { return done_docs_ + current_->docs(); }
    /// Bytes the segment being built holds.
    std::size_t memory() const { return current_->memory(); }
    /// Ends the segment being built and writes it to `fd`, to be used mapped.
    void spill(int fd);
    /// Every document so far, as segments in order (the last one finished
    /// in memory); the stream is left empty.
    std::vector<std::shared_ptr<const Segment>> take();

private:
    std::unique_ptr<SegmentBuilder> current_;
    std::vector<std::shared_ptr<const Segment>> done_;
    std::size_t done_docs_ = 0;
};

}  // namespace tallyrank
