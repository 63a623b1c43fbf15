#pragma once

// A corpus's segments after documents are added or deleted: additions
// merged as a policy says, deletions rewriting the segments that held the
// deleted documents. The corpus given stays as it is.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "store/corpus.hpp"
#include "store/merge_policy.hpp"
#include "store/segment.hpp"

namespace tallyrank {

/// The corpus's segments and then `added`, each merged in by `policy` as it
/// comes; segments without documents go, but one where none has any.
Corpus with_documents(const Corpus& corpus,
                      const std::vector<std::shared_ptr<const Segment>>& added,
                      const MergePolicy& policy);

/// The corpus without the documents `numbers` (distinct, each below its
/// count), later ones numbered down; std::out_of_range for a number past
/// the documents, std::invalid_argument for one given twice. A large
/// segment is rewritten on up to `threads` threads.
Corpus without_documents(const Corpus& corpus, const std::vector<std::uint64_t>& numbers,
                         std::size_t threads = 1);

}  // namespace tallyrank
