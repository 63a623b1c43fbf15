/*
 * Computes an IDF in two passes: the first averages the raw values of all given document
 * frequencies to get a floor, the second applies the rule with that floor in place of negative
 * values. The count weight is ATIRE's.
 */
#include "model/counts/Okapi.hpp"

#include <cmath>
#include <string_view>
#include <vector>

#include "model/counts/ATIRE.hpp"

namespace tallyrank {
namespace counts {

namespace {

double raw_idf(std::size_t n, double df) {
    const double big_n = static_cast<double>(n);
    return std::log((big_n - df) + 0.5) - std::log(df + 0.5);
}

}  // namespace

double Okapi::idf_of(std::size_t n, double df, double floor) {
    const double raw = raw_idf(n, df);
    return raw < 0.0 ? floor : raw;
}

void Okapi::set_idf() {
    std::vector<double> values;
    values.reserve(df.size());
    df.each(terms, [&](std::string_view, double value) { values.push_back(value); });
    set_idf_over(values);
}

void Okapi::set_idf_over(const std::vector<double>& df_in_order) {
    // the mean of every raw value
    const std::size_t n = doc_n;
    double total = 0.0;
    for (const double value : df_in_order) {
        total = total + raw_idf(n, value);
    }
    // With N = 3, dfs 3 and 1 and epsilon 0.25, the raw values are about -1.946 and 0.511, their
    // mean -0.718 and the floor -0.179, so a floor can itself be negative. An empty list would
    // divide by zero.
    const double floor =
        df_in_order.empty() ? 0.0 : epsilon * (total / static_cast<double>(df_in_order.size()));
    set_idf_by(idf_number, floor);
}

double Okapi::count_weight(double c, double norm, const double* p) {
    return ATIRE::count_weight(c, norm, p);
}

bool Okapi::count_grows(double norm, const double* p) { return ATIRE::count_grows(norm, p); }

void Okapi::set_tf(double k, double b) { set_counts(b, {k}); }

}  // namespace counts
}  // namespace tallyrank
