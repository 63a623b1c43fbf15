#pragma once

#include "model/counts/CountModel.hpp"

namespace tallyrank {
namespace counts {

/// ATIRE's BM25 (bm25s's "atire"): c (k + 1) / (c + k norm), IDF ln(N / df).
class ATIRE final : public CountModel<ATIRE, double, double> {
public:
    static constexpr const char* name = "ATIRE";
    static constexpr const char* label = "ATIRE";  // in docstrings
    static constexpr const char* qualified = "counts.ATIRE";
    static constexpr std::uint8_t idf_number = 5;  // its IDF rule in files
    static double idf_of(std::size_t n, double df, double floor);

    double k = 0.0;
    double b = 0.0;

    static constexpr auto parameters() {
        return std::make_tuple(parameter_k<ATIRE>, parameter_b<ATIRE>);
    }
    void set_tf(double k, double b);
    static double count_weight(double c, double norm, const double* params);
    static bool count_grows(double norm, const double* params);
};

}  // namespace counts
}  // namespace tallyrank
