#pragma once

#include "model/counts/CountModel.hpp"

namespace tallyrank {
namespace counts {

/// BM25L on counts (bm25s's "bm25l"): cc = c / norm,
/// (k + 1)(cc + delta) / (k + cc + delta), IDF ln((N + 1) / (df + 0.5)).
class BM25L final : public CountModel<BM25L, double, double, double> {
public:
    static constexpr const char* name = "BM25L";
    static constexpr const char* label = "BM25L";  // in docstrings
    static constexpr const char* qualified = "counts.BM25L";
    static constexpr std::uint8_t idf_number = 6;  // its IDF rule in files
    static double idf_of(std::size_t n, double df, double floor);

    double k = 0.0;
    double b = 0.0;
    double delta = 0.0;

    static constexpr auto parameters() {
        return std::make_tuple(parameter_k<BM25L>, parameter_b<BM25L>,
                               Parameter<BM25L, double>{"delta", &BM25L::delta, 0.5});
    }
    void set_tf(double k, double b, double delta);
    static double count_weight(double c, double norm, const double* params);
    static bool count_grows(double norm, const double* params);
};

}  // namespace counts
}  // namespace tallyrank
