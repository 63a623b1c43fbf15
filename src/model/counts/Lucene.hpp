#pragma once

#include "model/counts/CountModel.hpp"

namespace tallyrank {
namespace counts {

/// Lucene's BM25 (bm25s's "lucene"): c / (k norm + c) of the term's count c,
/// IDF ln(1 + (N - df + 0.5) / (df + 0.5)).
class Lucene final : public CountModel<Lucene, double, double> {
public:
    static constexpr const char* name = "Lucene";
    static constexpr const char* label = "Lucene";  // in docstrings
    static constexpr const char* qualified = "counts.Lucene";
    static constexpr std::uint8_t idf_number = 3;  // its IDF rule in files
    static double idf_of(std::size_t n, double df, double floor);

    double k = 0.0;
    double b = 0.0;

    static constexpr auto parameters() {
        return std::make_tuple(parameter_k<Lucene>, parameter_b<Lucene>);
    }
    void set_tf(double k, double b);
    static double count_weight(double c, double norm, const double* params);
    static bool count_grows(double norm, const double* params);
};

}  // namespace counts
}  // namespace tallyrank
