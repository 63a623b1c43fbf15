#pragma once

// Top-n selection in the order that std::sort gives the whole index list:
// introsort.hpp (std::sort's steps), listed.hpp (dense scores, and listed
// ones without ties), compressed_sort.hpp (listed ones with ties).

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "query/compressed_sort.hpp"
#include "query/listed.hpp"

namespace tallyrank {

/// The first n places of std::sort's order of the documents 0..N-1 under
/// "score of a greater than score of b", NaN documents taken out first and
/// put last in document order.
class TopN {
public:
    void run(const Listed& in, std::size_t n, std::vector<std::uint32_t>& out,
             std::vector<double>& out_score) {
        if (!top_n_without_ties(in, n, best_, out, out_score)) {
            sorter_.run(in, n, out, out_score);
        }
    }

private:
    std::vector<std::pair<double, std::uint32_t>> best_;
    CompressedSort sorter_;
};

}  // namespace tallyrank
