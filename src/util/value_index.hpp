#pragma once

// Distinct 64-bit values (the bits of weights and scores, document lengths)
// numbered in order of first sight. Slots come from the process's keyed hash
// (siphash.hpp), as the vocabulary's do: values read from a file or built
// from input cannot be chosen to land in one slot.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "util/siphash.hpp"

namespace tallyrank {

class ValueIndex {
public:
    /// The number of `v`, and whether it is new (numbered size() - 1).
    std::pair<std::uint32_t, bool> insert(std::uint64_t v) {
        if (2 * (values_.size() + 1) > slots_.size()) {  // the load stays below a half
            grow();
        }
        std::uint32_t& s = slot(v);
        if (s != 0) {
            return {s - 1, false};
        }
        values_.push_back(v);
        s = static_cast<std::uint32_t>(values_.size());
        return {s - 1, true};
    }

    /// The values, by number.
    const std::vector<std::uint64_t>& values() const { return values_; }
    std::size_t size() const { return values_.size(); }

    void clear() {
        values_.clear();
        slots_.assign(slots_.size(), 0);
    }

private:
    static std::size_t hash(std::uint64_t v) {
        return static_cast<std::size_t>(siphash<1, 3>(process_sip_key(), &v, sizeof v));
    }

    std::uint32_t& slot(std::uint64_t v) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = hash(v) & mask;
        while (slots_[i] != 0 && values_[slots_[i] - 1] != v) {
            i = (i + 1) & mask;
        }
        return slots_[i];
    }

    void grow() {
        slots_.assign(slots_.empty() ? 16 : 4 * slots_.size(), 0);
        for (std::size_t n = 0; n < values_.size(); ++n) {
            slot(values_[n]) = static_cast<std::uint32_t>(n + 1);
        }
    }

    std::vector<std::uint64_t> values_;
    std::vector<std::uint32_t> slots_;  // 1 + a value's number, 0 free
};

}  // namespace tallyrank
