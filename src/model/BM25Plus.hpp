#pragma once

#include "model/Model.hpp"

namespace tallyrank {

/// BM25+: delta added to the saturated weight,
/// (k + 1) x / (x + k norm) + delta, norm = (1 - b) + b dl / avgdl.
class BM25Plus final : public KBDeltaModel<BM25Plus> {
public:
    static constexpr const char* name = "BM25Plus";
    static constexpr const char* label = "BM25Plus";  // in docstrings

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
