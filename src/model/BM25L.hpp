#pragma once

#include "model/Model.hpp"

namespace tallyrank {

/// BM25L: delta shifts the length-normalised indicator c = x / norm before
/// saturation, (c + delta)(k + 1) / (c + delta + k), norm = (1 - b) + b dl / avgdl.
class BM25L final : public KBDeltaModel<BM25L> {
public:
    static constexpr const char* name = "BM25L";
    static constexpr const char* label = "BM25L";  // in docstrings

    // Own, non-virtual set_tf and set_model: they hide Base's.
    void set_tf(double k, double b, double delta);
};

}  // namespace tallyrank
