/*
 * Computes the BM25 weight and IDF from plain numbers, with k as the first entry of the parameter
 * array.
 */
#include "model/counts/Lucene.hpp"

#include <cmath>
#include <string_view>

namespace tallyrank {
namespace counts {

double Lucene::idf_of(std::size_t n, double df, double) {
    const double big_n = static_cast<double>(n);
    // Adding 1 keeps the logarithm positive while df is at most N: N = 10, df = 10 gives ln(1 +
    // 0.5 / 10.5), about 0.047.
    return std::log(1.0 + ((big_n - df) + 0.5) / (df + 0.5));
}

double Lucene::count_weight(double c, double norm, const double* p) {
    const double k = p[0];
    return c / (k * norm + c);
}

bool Lucene::count_grows(double norm, const double* p) {
    return p[0] * norm >= 0;  // k norm / (k norm + c)**2 >= 0
}

void Lucene::set_tf(double k, double b) { set_counts(b, {k}); }

}  // namespace counts
}  // namespace tallyrank
