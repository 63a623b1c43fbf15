#pragma once

#include "model/counts/CountModel.hpp"

namespace tallyrank {
namespace counts {

/// Robertson's BM25 (bm25s's "robertson"): Lucene's weight, IDF
/// ln(r) with r = (N - df + 0.5) / (df + 0.5), 0 where r < 1.
class Robertson final : public CountModel<Robertson, double, double> {
public:
    static constexpr const char* name = "Robertson";
    static constexpr const char* label = "Robertson";  // in docstrings
    static constexpr const char* qualified = "counts.Robertson";
    static constexpr std::uint8_t idf_number = 4;  // its IDF rule in files
    static double idf_of(std::size_t n, double df, double floor);

    double k = 0.0;
    double b = 0.0;

    static constexpr auto parameters() {
        return std::make_tuple(parameter_k<Robertson>, parameter_b<Robertson>);
    }
    void set_tf(double k, double b);
    static double count_weight(double c, double norm, const double* params);
    static bool count_grows(double norm, const double* params);
};

}  // namespace counts
}  // namespace tallyrank
