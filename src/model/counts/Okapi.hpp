#pragma once

#include "model/counts/CountModel.hpp"

namespace tallyrank {
namespace counts {

/// rank_bm25's BM25Okapi: ATIRE's weight, IDF ln(N - df + 0.5) - ln(df + 0.5),
/// a negative one replaced by epsilon times the mean over df of those values.
class Okapi final : public CountModel<Okapi, double, double, double> {
public:
    static constexpr const char* name = "Okapi";
    static constexpr const char* label = "Okapi";  // in docstrings
    static constexpr const char* qualified = "counts.Okapi";
    static constexpr std::uint8_t idf_number = 8;  // its IDF rule in files
    static double idf_of(std::size_t n, double df, double floor);

    double k = 0.0;
    double b = 0.0;
    double epsilon = 0.0;

    static constexpr auto parameters() {
        return std::make_tuple(parameter_k<Okapi>, parameter_b<Okapi>,
                               Parameter<Okapi, double>{"epsilon", &Okapi::epsilon, 0.25});
    }
    static constexpr std::size_t tf_parameters = 2;  // epsilon acts on the IDF alone
    /// Its IDF: the raw values, the negative ones replaced by epsilon times their mean.
    void set_idf();
    /// Its IDF with the floor taken over these document frequencies, in
    /// order (a shard's: the whole corpus's).
    void set_idf_over(const std::vector<double>& df_in_order);
    Needs needs() const override { return {true, false}; }
    void set_own_idf(const std::vector<double>* every_df) override {
        every_df != nullptr ? set_idf_over(*every_df) : set_idf();
    }
    void set_tf(double k, double b);
    static double count_weight(double c, double norm, const double* params);
    static bool count_grows(double norm, const double* params);
};

}  // namespace counts
}  // namespace tallyrank
