#pragma once

#include "model/Model.hpp"

namespace tallyrank {

/// BM15: BM25 without length normalisation, (k + 1) x / (x + k) on the
/// occurrence indicator x.
class BM15 final : public KModel<BM15> {
public:
    static constexpr const char* name = "BM15";
    static constexpr const char* label = "BM15";  // in docstrings

    /// Its weight of a term in a document of length `length` that holds it
    /// (x = 1) or lacks it (x = 0).
    struct Rule {
        double k;
        double operator()(double x, std::uint32_t length) const;
    };

    // Own, non-virtual set_tf and set_model: they hide Base's.
    void set_tf(double k);
};

}  // namespace tallyrank
