#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "engine/array.hpp"

namespace tallyrank {

inline std::uint64_t bits(double x) {
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

inline bool same_bits(double a, double b) { return bits(a) == bits(b); }

/// The fill: what a document gets for a term it lacks, i.e. every entry of a
/// row that is not listed. One value, or, for a rule that depends on the
/// document, one value per document.
struct Fill {
    double value = 0.0;
    std::shared_ptr<const Array<double>> by_doc;

    double at(std::size_t i) const { return by_doc ? (*by_doc)[i] : value; }
};

/// One term's weights: `size` entries, each the fill except the listed ones.
struct Row {
    std::size_t size = 0;
    Fill fill;
    Array<std::uint32_t> doc;  // ascending
    Array<double> val;

    std::vector<double> dense() const {
        std::vector<double> out(size);
        for (std::size_t i = 0; i < size; ++i) {
            out[i] = fill.at(i);
        }
        for (std::size_t j = 0; j < doc.size(); ++j) {
            out[doc[j]] = val[j];
        }
        return out;
    }

    /// Compact form of a dense row: its most common value (to the bit) as the
    /// fill, the rest listed.
    static Row from_dense(const std::vector<double>& w) {
        if (w.size() > std::size_t{UINT32_MAX} + 1) {
            throw std::length_error("a row of weights is too long");
        }
        Row r;
        r.size = w.size();
        std::uint64_t major = 0;
        std::size_t votes = 0;
        for (double x : w) {  // majority vote
            if (votes == 0) {
                major = bits(x);
            }
            votes += bits(x) == major ? 1 : std::size_t(-1);
        }
        std::memcpy(&r.fill.value, &major, sizeof major);
        for (std::size_t i = 0; i < w.size(); ++i) {
            if (bits(w[i]) != major) {
                r.doc.push_back(static_cast<std::uint32_t>(i));
                r.val.push_back(w[i]);
            }
        }
        return r;
    }
};

}  // namespace tallyrank
