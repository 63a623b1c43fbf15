#pragma once

#include "model/Model.hpp"

namespace tallyrank {

/// BM25L: delta shifts the length-normalised indicator c = x / norm before
/// saturation, (c + delta)(k + 1) / (c + delta + k), norm = (1 - b) + b dl / avgdl.
class BM25L final : public KBDeltaModel<BM25L> {
public:
    static constexpr const char* name = "BM25L";
    static constexpr const char* label = "BM25L";  // in docstrings

    /// Its weight of a term in a document of length `length` that holds it
    /// (x = 1) or lacks it (x = 0).
    struct Rule {
        double k, b, delta, avgdl;
        double operator()(double x, std::uint32_t length) const;
    };

    // Own, non-virtual set_tf and set_model: they hide Base's.
    void set_tf(double k, double b, double delta);
};

}  // namespace tallyrank
