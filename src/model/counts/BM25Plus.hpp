#pragma once

#include "model/counts/CountModel.hpp"

namespace tallyrank {
namespace counts {

/// BM25+ on counts (bm25s's "bm25+", rank_bm25's BM25Plus):
/// (k + 1) c / (k norm + c) + delta, IDF ln((N + 1) / df).
class BM25Plus final : public CountModel<BM25Plus, double, double, double> {
public:
    static constexpr const char* name = "BM25Plus";
    static constexpr const char* label = "BM25Plus";  // in docstrings
    static constexpr const char* qualified = "counts.BM25Plus";
    static constexpr std::uint8_t idf_number = 7;  // its IDF rule in files
    static double idf_of(std::size_t n, double df, double floor);

    double k = 0.0;
    double b = 0.0;
    double delta = 0.0;

    static constexpr auto parameters() {
        return std::make_tuple(parameter_k<BM25Plus>, parameter_b<BM25Plus>,
                               Parameter<BM25Plus, double>{"delta", &BM25Plus::delta, 0.5});
    }
    void set_tf(double k, double b, double delta);
    static double count_weight(double c, double norm, const double* params);
    static bool count_grows(double norm, const double* params);
    /// Bounds of the saturated part, then delta added: a rounded addition
    /// grows with its operand, so no step past those of the part.
    static double upper_bound(const double* norm, std::uint32_t lo, std::uint32_t hi, double count,
                              const double* params);
    static double lower_bound(const double* norm, std::uint32_t lo, std::uint32_t hi,
                              const double* params);
};

}  // namespace counts
}  // namespace tallyrank
