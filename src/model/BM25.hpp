#pragma once

#include "model/Model.hpp"

namespace tallyrank {

/// Okapi BM25 on the occurrence indicator x of a term in a document:
/// (k + 1) x / (x + k norm), norm = (1 - b) + b dl / avgdl.
class BM25 final : public Model<BM25, double, double> {
public:
    static constexpr const char* name = "BM25";
    static constexpr const char* label = "BM25";  // in docstrings

    void set_tf(double k, double b) override;

    /// Its weight of a term in a document of length `length` that holds it
    /// (x = 1) or lacks it (x = 0).
    struct Rule {
        double k, b, avgdl;
        double operator()(double x, std::uint32_t length) const;
    };

    double k = 0.0;
    double b = 0.0;

    static constexpr auto parameters() {
        return std::make_tuple(parameter_k<BM25>, parameter_b<BM25>);
    }
    static constexpr bool with_avgdl = true;
};

}  // namespace tallyrank
