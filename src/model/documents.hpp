#pragma once

// A model's documents: their segments, and which of them become one as
// documents are added.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "store/corpus.hpp"
#include "store/edits.hpp"
#include "store/merge_policy.hpp"
#include "store/segment.hpp"

namespace tallyrank {

struct Documents {
    Corpus freq;               // the documents' terms and counts
    MergePolicy merge_policy;  // which segments an addition merges

    /// The documents and then `added`, merged as the policy says; these stay
    /// as they are.
    Corpus with_added(const std::vector<std::shared_ptr<const Segment>>& added) const {
        return with_documents(freq, added, merge_policy);
    }
    /// The documents without `numbers`, as without_documents says.
    Corpus with_deleted(const std::vector<std::uint64_t>& numbers, std::size_t threads) const {
        return without_documents(freq, numbers, threads);
    }
};

}  // namespace tallyrank
