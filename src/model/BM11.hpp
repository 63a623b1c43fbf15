#pragma once

#include "model/Model.hpp"

namespace tallyrank {

/// BM11: BM25 with full length normalisation,
/// (k + 1) x / (x + k dl / avgdl) on the occurrence indicator x.
class BM11 final : public KModel<BM11> {
public:
    static constexpr const char* name = "BM11";
    static constexpr const char* label = "BM11";  // in docstrings

    /// Its weight of a term in a document of length `length` that holds it
    /// (x = 1) or lacks it (x = 0).
    struct Rule {
        double k, avgdl;
        double operator()(double x, std::uint32_t length) const;
    };

    // Own, non-virtual set_tf and set_model: they hide Base's.
    void set_tf(double k);
};

}  // namespace tallyrank
