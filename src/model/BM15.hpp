#pragma once

#include "model/Model.hpp"

namespace tallyrank {

/// BM15: BM25 without length normalisation, (k + 1) x / (x + k) on the
/// occurrence indicator x.
class BM15 final : public KModel<BM15> {
public:
    static constexpr const char* name = "BM15";
    static constexpr const char* label = "BM15";  // in docstrings

    // Own, non-virtual set_tf and set_model: they hide Base's.
    void set_tf(double k);
};

}  // namespace tallyrank
